// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Writing finished lines to standard output, each whole, in order, under a process-wide lock
// so that lines never interleave.
//
// Until an event loop takes the output over, a line is written with blocking writes (one,
// unless the kernel takes only part). Once a loop has taken it over no write blocks the loop: a
// line that standard output cannot take now waits in a bounded backlog, which the loop writes
// when the descriptor becomes writable, in writes of whole lines of at most PIPE_BUF bytes so
// that another writer of the same pipe never cuts one. A standard output that cannot be
// written without blocking (a pipe we may not reopen, with /proc hidden or owned by another
// user) gets a writer thread of its own instead. When the backlog is full further lines are
// dropped, a line longer than the backlog at once, and once it has drained the program's
// warning says how many. The last lines of the process have room kept for them.
//
// When no writer thread can be started either (RLIMIT_NPROC, a full TasksMax), such an output is
// written only with pwritev2(RWF_NOWAIT) out of the same backlog; a kernel that refuses that for
// the descriptor gets every line dropped with its notice.
//
// A line cut by a failed write (a full disk) is ended before the next one. The notice of a
// failed write goes to standard error (notice.hpp). The output logs nothing itself: what it has
// to say in a log line goes to the warnings the program installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace pellarin::log {

// How long the last lines may take to go out when the service stops.
inline constexpr std::chrono::milliseconds kFlushAtExit{1000};

// On failure a one-line notice naming the error goes to standard error and the line is dropped.
void write_to_stdout(std::string_view line);

// What the output has to say in log lines of its own, which the program writes under its own
// target. Called on a logging thread without the output's lock, so they may log.
struct OutputWarnings {
    // The backlog has drained after `lines` were dropped.
    void (*lines_dropped)(std::uint64_t lines) = nullptr;
    // Standard output blocks and no writer thread could be started for it (`error`, an errno
    // value).
    void (*no_writer_thread)(int error) = nullptr;
};

// Installs the warnings for the rest of the process; one that is due already is told at once.
void install_output_warnings(OutputWarnings warnings);

// Called on the logging thread when a line has to wait: the loop should then watch for
// writability and call write_backlog.
using BacklogListener = void (*)(void* context);

// Makes writes to standard output non-blocking without touching the inherited file
// description, which the parent shares (a terminal, say): a socket is written with
// MSG_DONTWAIT, a pipe or terminal is reopened through /proc. Returns the descriptor to watch,
// or -1 when there is none: a regular file never blocks, and a blocking pipe that cannot be
// reopened is left to the writer thread (or, without one, watched like the others and written
// with RWF_NOWAIT). From the first call on, notices on standard error never block.
int hand_output_to_loop(BacklogListener backlog_started, void* context);

// Back to writing standard output directly; lines still waiting are dropped. A writer thread
// keeps the output for good: a write of its may never return.
void take_output_back();

// The lines from here on are the last ones (the shutdown line), logged once the loop has
// stopped: they may use the room the backlog keeps for them, behind a gap of dropped lines if
// there is one, and they wait for flush_output instead of the loop.
void enter_final_lines();

// Writes what the descriptor takes now, then the dropped-lines line once the backlog has
// drained. Returns whether nothing waits any more.
bool write_backlog();

// Writes the backlog, waiting up to `limit` for the descriptor; returns whether all went out.
bool flush_output(std::chrono::milliseconds limit);

}  // namespace pellarin::log
