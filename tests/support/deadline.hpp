// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Bounded waits: every wait in the tests names the moment it gives up.
#pragma once

#include <chrono>
#include <cstdint>

namespace pellarin::test {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Generous, so a loaded two-core machine running a sanitizer build does not fail a test that
// would pass; a wait that is met returns at once anyway.
inline constexpr std::chrono::seconds kDefaultWait{20};

inline Deadline deadline_after(Clock::duration span = kDefaultWait) {
    return Clock::now() + span;
}

// What is left until `deadline` as a poll(2) timeout: milliseconds rounded up, 0 once passed.
int poll_timeout_ms(Deadline deadline);

// What is left until `deadline` in microseconds (sd_bus_wait), 0 once passed.
std::uint64_t remaining_usec(Deadline deadline);

// Milliseconds of `span`, for messages.
long long millis(Clock::duration span);

}  // namespace pellarin::test
