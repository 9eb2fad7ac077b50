// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A process the test bus started on D-Bus activation. It is the bus daemon's child, not the
// test's, so it is held through a pidfd: signals never hit a reused pid, and its end is seen
// without being able to reap it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include "support/deadline.hpp"
#include "support/pidfd.hpp"

namespace pellarin::test {

class ActivatedProcess {
public:
    // Throws std::system_error when there is no such process.
    explicit ActivatedProcess(pid_t pid);
    // SIGKILL unless it has ended, and wait for its end: a test never leaves it behind.
    ~ActivatedProcess();
    ActivatedProcess(const ActivatedProcess&) = delete;
    ActivatedProcess& operator=(const ActivatedProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int signal) { pidfd_.send_signal(signal); }
    bool has_ended() const { return pidfd_.has_ended(); }
    testing::AssertionResult wait_end(Deadline deadline = deadline_after()) const;

private:
    pid_t pid_;
    Pidfd pidfd_;
};

}  // namespace pellarin::test
