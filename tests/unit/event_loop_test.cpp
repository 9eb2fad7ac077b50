// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/session/event_loop.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace pellarin::bus {
namespace {

// A loop that cannot run is reported, not mistaken for an interrupt.
TEST(EventLoop, RunThrowsWhenTheLoopCannotRun) {
    EventLoop loop;
    loop.exit_on_interrupt();
    // SIGINT is blocked now: raising it leaves it pending for the loop's listener.
    ASSERT_EQ(std::raise(SIGINT), 0);
    loop.run();
    // A finished loop refuses to run again.
    try {
        loop.run();
        ADD_FAILURE() << "a finished loop ran again";
    } catch (const BusError& error) {
        ASSERT_FALSE(error.causes().empty());
        EXPECT_EQ(error.causes().front(), "sd_event_loop");
    }
}

}  // namespace
}  // namespace pellarin::bus
