// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "activated_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pellarin::test {
namespace {

// glibc 2.36 declares these without C linkage for C++, so go through syscall(2).
int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int pidfd, int signal) {
    // Null signal info and zero flags make this act like kill(2), but aimed through the descriptor
    // rather than the pid number.
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A pidfd turns readable once its process has ended.
bool ended_within(int pidfd, int timeout_ms) {
    pollfd ended = {pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&ended, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

// The pidfd is opened once here and used by every later call; failure throws with errno.
ActivatedProcess::ActivatedProcess(pid_t pid) : pid_(pid), pidfd_(pidfd_open(pid)) {
    if (pidfd_ < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "pidfd_open " + std::to_string(pid));
    }
}

ActivatedProcess::~ActivatedProcess() {
    // A process still running at destruction is killed, and its end is awaited up to a deadline
    // before the descriptor is closed.
    if (!has_ended()) {
        pidfd_send_signal(pidfd_, SIGKILL);
        ended_within(pidfd_, poll_timeout_ms(deadline_after()));
    }
    close(pidfd_);
}

void ActivatedProcess::send_signal(int signal) {
    // ESRCH means the process has already ended, so signalling it is not an error.
    if (pidfd_send_signal(pidfd_, signal) < 0 && errno != ESRCH) {
        throw std::system_error(errno, std::generic_category(), "pidfd_send_signal");
    }
}

bool ActivatedProcess::has_ended() const {
    // A zero timeout makes this a check that never waits.
    return ended_within(pidfd_, 0);
}

testing::AssertionResult ActivatedProcess::wait_end(Deadline deadline) const {
    if (ended_within(pidfd_, poll_timeout_ms(deadline))) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "process " << pid_ << " still runs at the deadline";
}

}  // namespace pellarin::test
