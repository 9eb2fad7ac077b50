// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The calling thread's stack, where the C library can walk it.
#pragma once

#include <string>
#include <vector>

namespace pellarin::os {

// Whether this build can walk the stack (glibc's backtrace(), found at configure time).
bool can_walk_stack();

// One text per frame, innermost first: the C library's symbol text, or the bare address.
// Empty where the stack cannot be walked.
std::vector<std::string> stack_frames();

}  // namespace pellarin::os
