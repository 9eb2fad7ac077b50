// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The written form of one event:
//
//   <timestamp> <LEVEL> <target>: <message> name=value ...\n
//
// The level is five characters wide (" INFO", " WARN"). Fields whose name begins with "log."
// are not written. With colour, ECMA-48 SGR sequences style the pieces, each piece followed
// by a reset.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "log/event.hpp"

namespace pellarin::log {

// Appends the whole line, line feed included, to `out`.
void format_line(std::string& out, const Event& event, const std::optional<timespec>& when,
                 bool colour);

// Colour is off only when NO_COLOR is set to non-empty, valid UTF-8 text.
bool colour_from_env_value(const char* no_color_or_null);

}  // namespace pellarin::log
