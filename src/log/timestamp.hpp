// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The line's timestamp: UTC wall-clock time with microseconds.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace pellarin::log {

// The wall-clock time, or nullopt when the clock cannot be read.
std::optional<timespec> wall_clock_now();

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", or "<unknown time>" for nullopt or a time outside the
// years 0 to 9999.
void append_timestamp(std::string& out, const std::optional<timespec>& when);

}  // namespace pellarin::log
