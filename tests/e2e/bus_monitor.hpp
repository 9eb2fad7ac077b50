// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// dbus-monitor on a test bus: every message that passes, one line each (--profile). It tells
// when a call between two other peers has been answered, which neither of them says itself:
// the front end answers an application before it calls the backend, and the service logs a
// call when it arrives, not when the daemon has answered it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/deadline.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {

class BusMonitor {
public:
    // Starts dbus-monitor and waits until the bus has made it a monitor.
    explicit BusMonitor(const TestBus& bus, Deadline deadline = deadline_after());
    // Ends it by its pid.
    ~BusMonitor();
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // The calls of `member` that `sender` (a unique name) has sent so far, and of those the ones
    // answered (with a return or an error).
    std::size_t calls(const std::string& sender, const std::string& member) const;
    std::size_t answered(const std::string& sender, const std::string& member) const;
    testing::AssertionResult wait_for_answered(const std::string& sender, const std::string& member,
                                               std::size_t count,
                                               Deadline deadline = deadline_after()) const;

    // The calls of `member` addressed to any of `destinations` so far, whether or not anyone
    // owned the name (a sender may address a well-known name or its owner's unique name); and
    // waiting for the first.
    std::size_t calls_to(const std::vector<std::string>& destinations,
                         const std::string& member) const;
    testing::AssertionResult wait_for_call_to(const std::vector<std::string>& destinations,
                                              const std::string& member,
                                              Deadline deadline = deadline_after()) const;

private:
    ChildProcess process_;
};

}  // namespace pellarin::test
