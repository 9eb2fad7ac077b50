// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Moving Values in and out of sd-bus messages.
#pragma once

#include <vector>

#include "support/bus_value.hpp"

struct sd_bus_message;

namespace pellarin::test {

// Appends `value` to the body of `message`; throws std::system_error when sd-bus refuses it.
void append_value(sd_bus_message* message, const Value& value);
void append_values(sd_bus_message* message, const std::vector<Value>& values);

// Reads the next complete value at the message's read position.
Value read_value(sd_bus_message* message);

// The whole body of a sealed message, from the start, whatever its signature.
std::vector<Value> read_body(sd_bus_message* message);

}  // namespace pellarin::test
