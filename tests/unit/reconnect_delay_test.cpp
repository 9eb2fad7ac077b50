// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/session/reconnect_delay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace pellarin::bus {
namespace {

using namespace std::chrono_literals;
using Clock = ReconnectDelay::Clock;

// A peer that breaks the connection again as soon as it is back: the waits grow to the
// longest pause and stay there.
TEST(ReconnectDelay, breaks_in_quick_succession_wait_longer_each_time) {
    ReconnectDelay delays;
    Clock::time_point now{};
    delays.connected(now);
    std::vector<std::chrono::milliseconds> waits;
    for (int n = 0; n < 9; ++n) {
        now += 1s;
        waits.push_back(delays.after_break(now));
        delays.connected(now + waits.back());
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{0ms, 250ms, 500ms, 1s, 2s, 4s, 8s, 16s,
                                                             16s}));
}

// A connection that held for a minute: the next break reconnects at once again.
TEST(ReconnectDelay, a_connection_that_held_starts_afresh) {
    ReconnectDelay delays;
    Clock::time_point now{};
    delays.connected(now);
    EXPECT_EQ(delays.after_break(now + 1s), 0ms);
    delays.connected(now + 1s);
    EXPECT_EQ(delays.after_break(now + 2s), 250ms);
    delays.connected(now + 2s);
    EXPECT_EQ(delays.after_break(now + 2s + ReconnectDelay::kSettled), 0ms);
}

// A bus that is gone: the attempts are bounded, and paced like the breaks.
TEST(ReconnectDelay, gives_up_after_the_last_failed_attempt) {
    ReconnectDelay delays;
    delays.connected(Clock::time_point{});
    EXPECT_EQ(delays.after_break(Clock::time_point{} + 1h), 0ms);
    std::vector<std::chrono::milliseconds> waits;
    while (const auto next = delays.after_failure()) waits.push_back(*next);
    EXPECT_EQ(waits.size(), static_cast<std::size_t>(ReconnectDelay::kAttempts - 1));
    EXPECT_EQ(waits.front(), 250ms);
    EXPECT_EQ(waits.back(), ReconnectDelay::kLongestPause);
}

}  // namespace
}  // namespace pellarin::bus
