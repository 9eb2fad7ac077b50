// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/activated_process.hpp"

#include <signal.h>

#include <system_error>

namespace pellarin::test {

ActivatedProcess::ActivatedProcess(pid_t pid) : pid_(pid), pidfd_(pid) {}

ActivatedProcess::~ActivatedProcess() {
    // A process that has already ended needs neither a signal nor a wait.
    if (has_ended()) return;
    try {
        // A destructor must not throw, so a failed signal is caught here.
        pidfd_.send_signal(SIGKILL);
    } catch (const std::system_error&) {
        return;  // nothing to wait for
    }
    // The wait is bounded by the default deadline, and its result is dropped because a destructor
    // cannot fail the test.
    pidfd_.wait_end(deadline_after());
}

testing::AssertionResult ActivatedProcess::wait_end(Deadline deadline) const {
    if (pidfd_.wait_end(deadline)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "process " << pid_ << " still runs at the deadline";
}

}  // namespace pellarin::test
