// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A shared reference to one bus connection. Nothing outside src/bus/ sees an sd-bus type
// other than through this and the other handles at this level.
#pragma once

struct sd_bus;

namespace pellarin::bus {

// A shared reference to one bus connection; copies share it.
class Connection {
public:
    Connection() = default;
    explicit Connection(sd_bus* bus);  // takes a new reference
    Connection(const Connection& other);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection other) noexcept;
    ~Connection();

    sd_bus* get() const { return bus_; }
    explicit operator bool() const { return bus_ != nullptr; }

    // For a C function's out-parameter: drops this handle's reference and lends the empty
    // slot, whose new reference the handle then owns.
    sd_bus** put() noexcept;

    // Flushes what is queued and closes the connection for every holder; this handle is
    // empty afterwards.
    void close();

private:
    sd_bus* bus_ = nullptr;
};

}  // namespace pellarin::bus
