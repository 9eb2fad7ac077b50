// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pellarin::test {

// glibc 2.36 declares pidfd_open and pidfd_send_signal without C linkage for C++, so go
// through syscall(2).
Pidfd::Pidfd(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "pidfd_open " + std::to_string(pid));
    }
}

Pidfd::~Pidfd() {
    close(fd_);
}

void Pidfd::send_signal(int signal) const {
    if (syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) < 0 && errno != ESRCH) {
        throw std::system_error(errno, std::generic_category(), "pidfd_send_signal");
    }
}

bool Pidfd::wait_end(Deadline deadline) const {
    pollfd ended = {fd_, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&ended, 1, poll_timeout_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace pellarin::test
