// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/deadline.hpp"

#include <algorithm>
#include <climits>

namespace pellarin::test {

// A passed deadline gives 0, so poll(2) only checks and returns.
int poll_timeout_ms(Deadline deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounding up keeps a remainder under a millisecond from becoming 0: 0.3 ms left gives 1 ms,
    // not a busy loop. The clamp fits poll's int argument.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::uint64_t remaining_usec(Deadline deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::microseconds>(left).count());
}

long long millis(Clock::duration span) {
    // Truncates, so 1999 µs gives 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

}  // namespace pellarin::test
