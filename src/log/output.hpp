// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Writing finished lines to standard output.
#pragma once

#include <string_view>

namespace pellarin::log {

// Writes the whole line to standard output with as few write(2) calls as the kernel allows (one,
// unless it accepts only part), under a process-wide lock so that lines never interleave. On
// failure a one-line notice naming the error goes to standard error and the line is dropped.
void write_to_stdout(std::string_view line);

}  // namespace pellarin::log
