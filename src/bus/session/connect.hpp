// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Getting onto the bus: connecting to the session bus and owning the well-known name.
#pragma once

#include <string>
#include <string_view>

#include "bus/connection.hpp"
#include "bus/error.hpp"
#include "bus/session/event_loop.hpp"

namespace pellarin::bus {

// Connects to `address`, authenticates, says Hello and attaches the connection to `loop`.
// Throws BusError.
Connection connect_to_bus(const std::string& address, EventLoop& loop);

// Another connection owns the name and keeps it.
class NameTakenError : public BusError {
public:
    NameTakenError() : BusError({"name already taken on the bus"}) {}
};

// Requests `name` with flags REPLACE_EXISTING | DO_NOT_QUEUE and runs `loop` until the bus
// answers, so calls on the unique name are served meanwhile. Throws NameTakenError when
// another owner keeps the name, BusError for anything else (also when the interrupt ended
// the loop first).
void request_name(const Connection& connection, std::string_view name, EventLoop& loop);

bool is_valid_bus_name(std::string_view name);

}  // namespace pellarin::bus
