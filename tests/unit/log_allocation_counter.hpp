// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Counts the calling thread's heap allocations while switched on, through a replaced global
// operator new / delete (kept in their own file so the compiler pairs them as one family).
#pragma once

namespace pellarin::log::testing {

void count_allocations(bool on);
int counted_allocations();

}  // namespace pellarin::log::testing
