// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "os/write_nowait.hpp"

#include <errno.h>
#include <sys/uio.h>

namespace pellarin::os {

bool can_write_nowait() {
    return PELLARIN_HAVE_PWRITEV2_NOWAIT != 0;
}

ssize_t write_nowait([[maybe_unused]] int fd, [[maybe_unused]] std::string_view data) {
#if PELLARIN_HAVE_PWRITEV2_NOWAIT
    // Offset -1 makes pwritev2 write at the current file offset and advance it, as writev does;
    // RWF_NOWAIT turns a wait into EAGAIN.
    iovec piece{const_cast<char*>(data.data()), data.size()};
    return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
#else
    // Same errno as a kernel refusal, so callers need only one check.
    errno = EOPNOTSUPP;
    return -1;
#endif
}

}  // namespace pellarin::os
