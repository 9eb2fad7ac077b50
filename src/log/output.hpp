// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Writing finished lines to standard output, each whole, in order, under a process-wide lock
// so that lines never interleave.
//
// Until an event loop takes the output over, a line is written with blocking writes (one,
// unless the kernel takes only part). Once a loop has taken it over no write blocks: a line
// that standard output cannot take now waits in a bounded backlog, which the loop writes when
// the descriptor becomes writable. When the backlog is full further lines are dropped, and once
// it has drained one WARN line says how many.
#pragma once

#include <chrono>
#include <string_view>

namespace pellarin::log {

// How long the last lines may take to go out when the service stops.
inline constexpr std::chrono::milliseconds kFlushAtExit{1000};

// On failure a one-line notice naming the error goes to standard error and the line is dropped.
void write_to_stdout(std::string_view line);

// Called on the logging thread when a line has to wait: the loop should then watch for
// writability and call write_backlog.
using BacklogListener = void (*)(void* context);

// Makes writes to standard output non-blocking without touching the inherited file
// description, which the parent shares (a terminal, say): a socket is written with
// MSG_DONTWAIT, a pipe or terminal is reopened through /proc. Returns the descriptor to watch,
// or -1 when writes stay as they were: a regular file never blocks, and without /proc a
// blocking pipe cannot be written any other way.
int hand_output_to_loop(BacklogListener backlog_started, void* context);

// Back to writing standard output directly; lines still waiting are dropped.
void take_output_back();

// Writes what the descriptor takes now, then the dropped-lines line once the backlog has
// drained. Returns whether nothing waits any more.
bool write_backlog();

// Writes the backlog, waiting up to `limit` for the descriptor; returns whether all went out.
bool flush_output(std::chrono::milliseconds limit);

}  // namespace pellarin::log
