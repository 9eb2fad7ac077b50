// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/connection.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

#include "bus/error.hpp"

namespace pellarin::bus {

Connection::Connection(sd_bus* bus) : bus_(sd_bus_ref(bus)) {}
Connection::Connection(sd_bus* bus, Adopt) : bus_(bus) {}
Connection::Connection(const Connection& other) : bus_(sd_bus_ref(other.bus_)) {}
Connection::Connection(Connection&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}
Connection& Connection::operator=(Connection other) noexcept {
    std::swap(bus_, other.bus_);
    return *this;
}
Connection::~Connection() {
    sd_bus_unref(bus_);
}
void Connection::close() {
    if (bus_ != nullptr) {
        sd_bus_flush(bus_);
        sd_bus_close(bus_);
    }
    *this = Connection();
}

Message::Message(sd_bus_message* message) : message_(sd_bus_message_ref(message)) {}
Message::Message(sd_bus_message* message, Adopt) : message_(message) {}
Message::Message(Message&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        sd_bus_message_unref(message_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}
Message::~Message() {
    sd_bus_message_unref(message_);
}

std::string errno_text(int negative_errno) {
    return std::strerror(-negative_errno);
}

std::string os_error_text(int negative_errno) {
    return errno_text(negative_errno) + " (os error " + std::to_string(-negative_errno) + ")";
}

int check(int r, std::string_view what) {
    if (r < 0) throw BusError({std::string(what), os_error_text(r)});
    return r;
}

}  // namespace pellarin::bus
