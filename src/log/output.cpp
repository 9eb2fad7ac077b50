// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "log/backlog.hpp"
#include "log/log.hpp"
#include "os/errno_text.hpp"
#include "os/write_nowait.hpp"

namespace pellarin::log {

namespace {

// About ten thousand lines of a busy service: enough to ride out a reader that pauses,
// small enough to keep for a reader that never comes back.
constexpr std::size_t kBacklogLimit = std::size_t{1024} * 1024;
// Kept back from ordinary lines for the last ones, the shutdown line above all.
constexpr std::size_t kFinalRoom = std::size_t{4} * 1024;
// The most the writer thread copies out of the backlog for one write of a long line; the copy
// is kept for the next write.
constexpr std::size_t kThreadWriteSize = std::size_t{64} * 1024;

enum class Mode {
    Direct,       // blocking writes by the logging thread, the backlog unused
    NonBlocking,  // writes that never block; the loop writes the backlog
    Thread,       // the writer thread makes blocking writes out of the backlog
};

// How a notice on standard error is written once a loop runs: never in a way that blocks.
enum class NoticeWay {
    Blocking,  // no loop yet: as standard output, whole
    Write,     // a plain write(2) does not block (own or inherited non-blocking description)
    Send,      // a socket: send(MSG_DONTWAIT)
    NoWait,    // pwritev2(RWF_NOWAIT), for a pipe that could not be reopened
    Dropped,   // nothing can be written without risking a block: notices are dropped
};

struct Output {
    std::mutex lock;
    std::condition_variable backlog_changed;  // the writer thread's wake-up, and its progress
    Mode mode = Mode::Direct;
    int fd = STDOUT_FILENO;
    bool socket = false;    // written with send(MSG_DONTWAIT)
    bool reopened = false;  // fd is our own description of standard output
    bool final_lines = false;
    bool cut = false;  // the output ends inside a line whose rest was lost
    BacklogListener listener = nullptr;
    void* context = nullptr;
    Backlog backlog{kBacklogLimit, kFinalRoom};
    NoticeWay notice_way = NoticeWay::Blocking;
    int notice_fd = STDERR_FILENO;
};

// Never destroyed: threads may still log while the process exits.
Output* const g_output = new Output();

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// One attempt that does not block (in NonBlocking mode).
ssize_t write_now(const Output& out, std::string_view data) {
    for (;;) {
        const ssize_t written =
            out.socket ? ::send(out.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                       : ::write(out.fd, data.data(), data.size());
        if (written >= 0 || errno != EINTR) return written;
    }
}

// Whole lines of at most PIPE_BUF bytes, which a pipe takes in one piece or not at all, so that
// another writer's lines never land inside ours; a longer first line on its own.
std::string_view next_write(std::string_view pending) {
    if (pending.size() <= PIPE_BUF) return pending;
    const std::size_t last_end = pending.rfind('\n', PIPE_BUF - 1);
    if (last_end != std::string_view::npos) return pending.substr(0, last_end + 1);
    const std::size_t first_end = pending.find('\n');
    return first_end == std::string_view::npos ? pending : pending.substr(0, first_end + 1);
}

struct WholeWrite {
    int error = 0;     // 0 or the errno of the failed write
    bool cut = false;  // part of the data went out before the failure
};

// A descriptor that the parent left non-blocking is waited on, so that a line is never cut.
WholeWrite write_whole(int fd, std::string_view data) {
    WholeWrite result;
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
            result.cut = !data.empty();
        } else if (written < 0 && would_block(errno)) {
            pollfd writable{fd, POLLOUT, 0};
            (void)::poll(&writable, 1, -1);
        } else if (written < 0 && errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
    result.cut = false;
    return result;
}

// Standard error is written so that it never blocks once a loop runs: a notice it cannot take
// now is dropped.
void write_notice(Output& out, std::string_view notice) {
    ssize_t written = 0;
    do {
        switch (out.notice_way) {
            case NoticeWay::Blocking:
                (void)write_whole(out.notice_fd, notice);
                return;
            case NoticeWay::Write:
                written = ::write(out.notice_fd, notice.data(), notice.size());
                break;
            case NoticeWay::Send:
                written = ::send(out.notice_fd, notice.data(), notice.size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case NoticeWay::NoWait: {
                written = os::write_nowait(out.notice_fd, notice);
                // Pipes take RWF_NOWAIT since Linux 6.4; before, nothing is safe to try.
                if (written < 0 && errno == EOPNOTSUPP) out.notice_way = NoticeWay::Dropped;
                break;
            }
            case NoticeWay::Dropped:
                return;
        }
    } while (written < 0 && errno == EINTR);
}

void report_failed_write(Output& out, int error) {
    std::string notice = "pellarin: failed to write log line to standard output: ";
    notice += os::errno_text(error);
    notice += '\n';
    // Nothing more can be done if standard error is gone too.
    write_notice(out, notice);
}

// Chooses how notices go to standard error while a loop runs; once, for the process.
void prepare_notices(Output& out) {
    if (out.notice_way != NoticeWay::Blocking) return;
    struct stat status {};
    // A file never blocks, and a descriptor fstat refuses fails at once: plain writes for both.
    out.notice_way = NoticeWay::Write;
    if (::fstat(STDERR_FILENO, &status) != 0) return;
    if (S_ISSOCK(status.st_mode)) {
        out.notice_way = NoticeWay::Send;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        if (own >= 0)
            out.notice_fd = own;
        else if (flags < 0 || (flags & O_NONBLOCK) == 0)
            out.notice_way = NoticeWay::NoWait;
    }
}

// Queues a line in a mode with a backlog; returns whether the backlog went from idle to busy.
bool queue_line(Output& out, std::string_view line) {
    const bool was_idle = out.backlog.idle();
    if (out.final_lines)
        out.backlog.push_final(line);
    else
        out.backlog.push(line);
    return was_idle && !out.backlog.idle();
}

// Ends a line cut by a failed write before anything else goes out (NonBlocking mode); returns
// whether that is done.
bool end_cut_line(Output& out, int& error) {
    if (!out.cut) return true;
    const ssize_t written = write_now(out, "\n");
    if (written == 1) {
        out.cut = false;
        return true;
    }
    if (written < 0 && !would_block(errno)) error = errno;
    return false;
}

// Writes what the descriptor takes now, without blocking; returns 0 or the errno of a failure,
// after which the backlog is gone.
int write_pending(Output& out) {
    int error = 0;
    if (!out.backlog.empty() && !end_cut_line(out, error)) {
        if (error != 0) out.backlog.discard();
        return error;
    }
    while (!out.backlog.empty()) {
        const ssize_t written = write_now(out, next_write(out.backlog.pending()));
        if (written > 0) {
            out.backlog.consume(static_cast<std::size_t>(written));
        } else if (written == 0 || would_block(errno)) {
            break;
        } else {
            error = errno;
            out.cut = out.backlog.discard();
        }
    }
    return error;
}

// Tells how many lines were dropped once the backlog has drained, then lets the last lines that
// waited behind the gap follow. Called with the lock held; releases it while logging.
void tell_dropped(std::unique_lock<std::mutex>& guard) {
    Output& out = *g_output;
    const std::uint64_t dropped = out.backlog.take_dropped();
    if (dropped > 0) {
        guard.unlock();
        PELLARIN_WARN("xdg_desktop_portal_pellarin",
                      "log lines dropped while standard output was not writable",
                      number("lines", dropped));
        guard.lock();
    }
    out.backlog.release_held();
}

// The writer thread: blocking writes of the backlog, for a standard output that cannot be
// written without blocking any other way. Only it writes the descriptor from then on, since a
// write of its may never return.
void run_writer() {
    Output& out = *g_output;
    std::unique_lock guard(out.lock);
    std::string chunk;
    for (;;) {
        out.backlog_changed.wait(guard, [&] { return !out.backlog.idle(); });
        if (out.backlog.empty()) {
            tell_dropped(guard);
            out.backlog_changed.notify_all();
            continue;
        }
        const bool cut = std::exchange(out.cut, false);
        chunk.clear();  // not assign(cut ? "\n" : ""): a false -Wrestrict from g++ 12
        if (cut) chunk.push_back('\n');
        chunk.append(next_write(out.backlog.pending()).substr(0, kThreadWriteSize));
        guard.unlock();
        ssize_t written = -1;
        do {
            written = ::write(out.fd, chunk.data(), chunk.size());
        } while (written < 0 && errno == EINTR);
        const int error = written < 0 ? errno : 0;
        guard.lock();
        if (written >= 0) {
            const auto count = static_cast<std::size_t>(written);
            const std::size_t prefix = cut ? 1 : 0;
            if (count < prefix) out.cut = true;
            out.backlog.consume(count - std::min(prefix, count));
        } else {
            // The notice tells of the lost lines; counting them too would make the dropped-lines
            // line fail the same way, and so on without end.
            out.cut = out.backlog.discard() || cut;
            (void)out.backlog.take_dropped();
            report_failed_write(out, error);
        }
        out.backlog_changed.notify_all();
    }
}

// Signals stay with the loop's thread: sd-event takes SIGINT only while every thread blocks it.
// Returns whether the thread runs.
bool start_writer_thread() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        std::thread(run_writer).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

}  // namespace

void report_failed_write(int error) {
    const std::lock_guard guard(g_output->lock);
    report_failed_write(*g_output, error);
}

void write_to_stdout(std::string_view line) {
    Output& out = *g_output;
    BacklogListener started = nullptr;
    void* context = nullptr;
    {
        const std::lock_guard guard(out.lock);
        int error = 0;
        switch (out.mode) {
            case Mode::Direct: {
                WholeWrite result;
                if (out.cut) result = write_whole(out.fd, "\n");
                if (result.error == 0) {
                    out.cut = false;
                    result = write_whole(out.fd, line);
                    out.cut = result.cut;
                }
                error = result.error;
                break;
            }
            case Mode::Thread:
                if (queue_line(out, line)) out.backlog_changed.notify_all();
                break;
            case Mode::NonBlocking: {
                if (!out.backlog.idle() || line.size() > kBacklogLimit || out.cut) {
                    if (!queue_line(out, line)) break;
                } else {
                    const ssize_t written = write_now(out, line);
                    if (written < 0 && !would_block(errno)) {
                        error = errno;
                        break;
                    }
                    if (written == static_cast<ssize_t>(line.size())) break;
                    if (written > 0)
                        out.backlog.push_rest(line.substr(static_cast<std::size_t>(written)));
                    else
                        queue_line(out, line);
                }
                started = out.listener;
                context = out.context;
                break;
            }
        }
        if (error != 0) report_failed_write(out, error);
    }
    if (started != nullptr) started(context);
}

int hand_output_to_loop(BacklogListener backlog_started, void* context) {
    Output& out = *g_output;
    const std::lock_guard guard(out.lock);
    prepare_notices(out);
    struct stat status {};
    if (out.mode != Mode::Direct || ::fstat(STDOUT_FILENO, &status) != 0) return -1;
    if (S_ISSOCK(status.st_mode)) {
        out.socket = true;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // A description of our own may be non-blocking; the inherited one must stay as it is.
        const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (own >= 0) {
            out.fd = own;
            out.reopened = true;
        } else if (flags < 0 || (flags & O_NONBLOCK) == 0) {
            // Another user's pipe, or /proc hidden: only a thread of our own may wait for it.
            // Without one, writes block as before the loop.
            if (start_writer_thread()) out.mode = Mode::Thread;
            return -1;
        }
    } else {
        return -1;
    }
    out.mode = Mode::NonBlocking;
    out.listener = backlog_started;
    out.context = context;
    return out.fd;
}

void take_output_back() {
    Output& out = *g_output;
    const std::lock_guard guard(out.lock);
    if (out.mode != Mode::NonBlocking) return;
    if (out.reopened) ::close(out.fd);
    out.fd = STDOUT_FILENO;
    out.mode = Mode::Direct;
    out.socket = out.reopened = false;
    out.listener = nullptr;
    out.context = nullptr;
    out.cut = out.backlog.discard() || out.cut;
    (void)out.backlog.take_dropped();
}

void enter_final_lines() {
    const std::lock_guard guard(g_output->lock);
    g_output->final_lines = true;
}

bool write_backlog() {
    Output& out = *g_output;
    std::unique_lock guard(out.lock);
    if (out.mode != Mode::NonBlocking) return out.backlog.idle();
    for (;;) {
        const int error = write_pending(out);
        if (error != 0) report_failed_write(out, error);
        if (!out.backlog.empty()) return false;
        if (out.backlog.idle()) return true;
        tell_dropped(guard);
        if (out.mode != Mode::NonBlocking) return out.backlog.idle();
    }
}

bool flush_output(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    Output& out = *g_output;
    {
        std::unique_lock guard(out.lock);
        if (out.mode == Mode::Thread)
            return out.backlog_changed.wait_until(guard, deadline,
                                                  [&] { return out.backlog.idle(); });
    }
    while (!write_backlog()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        int fd = -1;
        {
            const std::lock_guard guard(out.lock);
            fd = out.fd;
        }
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, static_cast<int>(left.count()));
    }
    return true;
}

}  // namespace pellarin::log
