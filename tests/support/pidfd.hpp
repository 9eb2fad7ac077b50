// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A pidfd: a handle on one process that a reused pid can never redirect. It turns readable
// once the process has ended, whether or not the test may reap it.
#pragma once

#include <sys/types.h>

#include "support/deadline.hpp"

namespace pellarin::test {

class Pidfd {
public:
    // Throws std::system_error when there is no such process.
    explicit Pidfd(pid_t pid);
    ~Pidfd();
    Pidfd(const Pidfd&) = delete;
    Pidfd& operator=(const Pidfd&) = delete;

    // Delivers `signal`; a process that has ended is no error. Throws std::system_error on
    // any other failure.
    void send_signal(int signal) const;
    // True once the process has ended; false when it still runs at `deadline`.
    bool wait_end(Deadline deadline) const;
    bool has_ended() const { return wait_end(Clock::now()); }

private:
    int fd_;
};

}  // namespace pellarin::test
