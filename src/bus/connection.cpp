// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/connection.hpp"

#include <systemd/sd-bus.h>

#include <utility>

namespace pellarin::bus {

Connection::Connection(sd_bus* bus) : bus_(sd_bus_ref(bus)) {}
Connection::Connection(const Connection& other) : bus_(sd_bus_ref(other.bus_)) {}
Connection::Connection(Connection&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}
// Copy-and-swap: the parameter, copied or moved in, takes the old reference and drops it on
// return, which also makes self-assignment harmless.
Connection& Connection::operator=(Connection other) noexcept {
    std::swap(bus_, other.bus_);
    return *this;
}
Connection::~Connection() {
    sd_bus_unref(bus_);
}
// Dropping first means a reference written through the slot is never added on top of one already
// held.
sd_bus** Connection::put() noexcept {
    sd_bus_unref(std::exchange(bus_, nullptr));
    return &bus_;
}
// Other holders keep their references to a closed connection; only this handle becomes empty.
void Connection::close() {
    if (bus_ != nullptr) {
        sd_bus_flush(bus_);
        sd_bus_close(bus_);
    }
    *this = Connection();
}

}  // namespace pellarin::bus
