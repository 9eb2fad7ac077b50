// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The fake notification daemon (fake_notification_daemon/) run as a child on a test bus.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/deadline.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {

// Where the build put the fake-notification-daemon executable.
std::string fake_notification_daemon_path();

// The complete lines of `text` other than "ready": the daemon's records (or console lines).
std::vector<std::string> record_lines(std::string_view text);

class FakeNotificationDaemon {
public:
    // Starts it on `bus` with `flags` (see its --help) and waits until it owns
    // org.freedesktop.Notifications; throws std::runtime_error with its output when it does not.
    explicit FakeNotificationDaemon(const TestBus& bus, std::vector<std::string> flags = {},
                                    Deadline deadline = deadline_after());

    ChildProcess& process() { return process_; }

    // The records written so far, oldest first.
    std::vector<std::string> records() const { return record_lines(process_.stdout_text()); }
    testing::AssertionResult wait_for_records(std::size_t count,
                                              Deadline deadline = deadline_after()) const;

private:
    ChildProcess process_;
};

}  // namespace pellarin::test
