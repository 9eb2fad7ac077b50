// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A write that never waits, even on a blocking file description shared with other processes.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace pellarin::os {

// Whether this build has such a write (pwritev2 with RWF_NOWAIT, found at configure time).
bool can_write_nowait();

// One write of `data` to `fd` at its current offset that fails with EAGAIN rather than wait.
// Returns what write(2) returns. Fails with EOPNOTSUPP where the system cannot do it: without
// the call, or on a pipe before Linux 6.4.
ssize_t write_nowait(int fd, std::string_view data);

}  // namespace pellarin::os
