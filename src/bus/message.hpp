// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A reference to one sd-bus message.
#pragma once

struct sd_bus_message;

namespace pellarin::bus {

// A reference to one message; move-only.
class Message {
public:
    Message() = default;
    explicit Message(sd_bus_message* message);  // takes a new reference
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    sd_bus_message* get() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

    // For a C function's out-parameter: drops what is held and lends the empty slot, whose
    // new reference the handle then owns.
    sd_bus_message** put() noexcept;

private:
    sd_bus_message* message_ = nullptr;
};

}  // namespace pellarin::bus
