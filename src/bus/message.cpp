// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/message.hpp"

#include <systemd/sd-bus.h>

#include <utility>

namespace pellarin::bus {

// Takes a reference of its own, so the caller keeps the one it held.
Message::Message(sd_bus_message* message) : message_(sd_bus_message_ref(message)) {}
Message::Message(Message&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
Message& Message::operator=(Message&& other) noexcept {
    // The self-check matters: without it, unref would drop the only reference and then move the
    // dangling pointer back into place.
    if (this != &other) {
        sd_bus_message_unref(message_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}
sd_bus_message** Message::put() noexcept {
    // Unreferenced first, so a reused handle does not leak its old message.
    sd_bus_message_unref(std::exchange(message_, nullptr));
    return &message_;
}
Message::~Message() {
    sd_bus_message_unref(message_);
}

}  // namespace pellarin::bus
