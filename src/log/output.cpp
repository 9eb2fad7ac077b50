// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "log/backlog.hpp"
#include "log/log.hpp"

namespace pellarin::log {

namespace {

// About ten thousand lines of a busy service: enough to ride out a reader that pauses,
// small enough to keep for a reader that never comes back.
constexpr std::size_t kBacklogLimit = std::size_t{1024} * 1024;

struct Output {
    std::mutex lock;
    int fd = STDOUT_FILENO;
    bool socket = false;    // written with send(MSG_DONTWAIT)
    bool reopened = false;  // fd is our own description of standard output
    bool watched = false;   // a loop writes the backlog; writes never block
    BacklogListener listener = nullptr;
    void* context = nullptr;
    Backlog backlog{kBacklogLimit};
};

// Never destroyed: threads may still log while the process exits.
Output* const g_output = new Output();

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// One attempt that does not block (once the output is watched).
ssize_t write_now(const Output& out, std::string_view data) {
    for (;;) {
        const ssize_t written =
            out.socket ? ::send(out.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                       : ::write(out.fd, data.data(), data.size());
        if (written >= 0 || errno != EINTR) return written;
    }
}

// Returns 0 or the errno of the failed write. A descriptor that the parent left non-blocking
// is waited on, so that a line is never cut.
int write_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written >= 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
        } else if (would_block(errno)) {
            pollfd writable{fd, POLLOUT, 0};
            (void)::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

void report_failed_write(int error) {
    std::string notice = "pellarin: failed to write log line to standard output: ";
    if (const char* description = strerrordesc_np(error))
        notice += description;
    else
        notice += "Unknown error " + std::to_string(error);
    notice += '\n';
    // Nothing more can be done if standard error is gone too.
    (void)write_whole(STDERR_FILENO, notice);
}

}  // namespace

void write_to_stdout(std::string_view line) {
    Output& out = *g_output;
    int error = 0;
    BacklogListener started = nullptr;
    void* context = nullptr;
    {
        const std::lock_guard guard(out.lock);
        if (!out.watched) {
            error = write_whole(out.fd, line);
        } else if (!out.backlog.idle()) {
            out.backlog.push(line);
        } else {
            const ssize_t written = write_now(out, line);
            if (written < 0 && !would_block(errno)) {
                error = errno;
            } else if (written < static_cast<ssize_t>(line.size())) {
                if (written > 0)
                    out.backlog.push_rest(line.substr(static_cast<std::size_t>(written)));
                else
                    out.backlog.push(line);
                started = out.listener;
                context = out.context;
            }
        }
    }
    if (error != 0) report_failed_write(error);
    if (started != nullptr) started(context);
}

int hand_output_to_loop(BacklogListener backlog_started, void* context) {
    Output& out = *g_output;
    const std::lock_guard guard(out.lock);
    struct stat status {};
    if (out.watched || ::fstat(STDOUT_FILENO, &status) != 0) return -1;
    if (S_ISSOCK(status.st_mode)) {
        out.socket = true;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // A description of our own may be non-blocking; the inherited one must stay as it is.
        const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            out.fd = own;
            out.reopened = true;
        } else {
            const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
            if (flags < 0 || (flags & O_NONBLOCK) == 0) return -1;
        }
    } else {
        return -1;
    }
    out.watched = true;
    out.listener = backlog_started;
    out.context = context;
    return out.fd;
}

void take_output_back() {
    Output& out = *g_output;
    const std::lock_guard guard(out.lock);
    if (out.reopened) ::close(out.fd);
    out.fd = STDOUT_FILENO;
    out.socket = out.reopened = out.watched = false;
    out.listener = nullptr;
    out.context = nullptr;
    out.backlog.discard();
    (void)out.backlog.take_dropped();
}

bool write_backlog() {
    Output& out = *g_output;
    int error = 0;
    std::uint64_t dropped = 0;
    {
        const std::lock_guard guard(out.lock);
        while (!out.backlog.empty()) {
            const ssize_t written = write_now(out, out.backlog.pending());
            if (written > 0) {
                out.backlog.consume(static_cast<std::size_t>(written));
            } else if (written == 0 || would_block(errno)) {
                break;
            } else {
                error = errno;
                out.backlog.discard();
            }
        }
        dropped = out.backlog.take_dropped();
    }
    if (error != 0) report_failed_write(error);
    if (dropped > 0)
        PELLARIN_WARN("xdg_desktop_portal_pellarin",
                      "log lines dropped while standard output was not writable",
                      number("lines", dropped));
    const std::lock_guard guard(out.lock);
    return out.backlog.idle();
}

bool flush_output(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    while (!write_backlog()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        int fd = -1;
        {
            const std::lock_guard guard(g_output->lock);
            fd = g_output->fd;
        }
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, static_cast<int>(left.count()));
    }
    return true;
}

}  // namespace pellarin::log
