// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Notices on standard error: one line for each log line that standard output refused. Until a
// loop runs a notice is written whole; once prepare_notices() has run, a notice is written so
// that it never blocks, and what standard error cannot take at once is dropped.
//
// The notices keep their own state under their own lock. Lock order: the output's lock, then
// this one (the output reports a failed write while it holds its lock); nothing here takes the
// output's lock.
#pragma once

#include <string_view>

namespace pellarin::log {

struct WholeWrite {
    int error = 0;     // 0 or the errno of the failed write
    bool cut = false;  // part of the data went out before the failure
};

// Writes all of `data` with blocking writes; a descriptor that the parent left non-blocking is
// waited on, so that a line is never cut by EAGAIN.
WholeWrite write_whole(int fd, std::string_view data);

// "pellarin: failed to write log line to standard output: <the error's text>", for a line
// dropped for `error` (an errno value). Nothing more is done when standard error fails too.
void report_failed_write(int error);

// From now on notices never block: standard error is written with MSG_DONTWAIT (a socket),
// through a non-blocking description of our own (a pipe or terminal), or with
// pwritev2(RWF_NOWAIT). Chosen once for the process; later calls change nothing.
void prepare_notices();

}  // namespace pellarin::log
