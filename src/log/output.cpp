// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "log/backlog.hpp"
#include "log/notice.hpp"
#include "os/write_nowait.hpp"
#include "unique_fd.hpp"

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

// How a write in NonBlocking mode avoids blocking.
enum class WriteWay {
    Write,   // our own non-blocking description, or an inherited one the parent made so
    Send,    // a socket: send(MSG_DONTWAIT)
    NoWait,  // a blocking description without a writer thread: pwritev2(RWF_NOWAIT)
};

struct Output {
    std::mutex lock;
    std::condition_variable backlog_changed;  // the writer thread's wake-up, and its progress
    Mode mode = Mode::Direct;
    WriteWay way = WriteWay::Write;
    UniqueFd own;  // our own description of standard output, when we opened one
    bool final_lines = false;
    bool cut = false;  // the output ends inside a line whose rest was lost
    BacklogListener listener = nullptr;
    void* context = nullptr;
    Backlog backlog{kBacklogLimit, kFinalRoom};
    OutputWarnings warnings;
    int thread_error = 0;  // why no writer thread could start, until it has been told

    int fd() const { return own ? own.get() : STDOUT_FILENO; }
};

// Never destroyed: threads may still log while the process exits.
Output* const g_output = new Output();

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// One attempt that does not block (in NonBlocking mode).
ssize_t write_now(const Output& out, std::string_view data) {
    for (;;) {
        ssize_t written = -1;
        switch (out.way) {
            case WriteWay::Write:
                written = ::write(out.fd(), data.data(), data.size());
                break;
            case WriteWay::Send:
                written = ::send(out.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case WriteWay::NoWait:
                written = os::write_nowait(out.fd(), data);
                break;
        }
        if (written >= 0 || errno != EINTR) return written;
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
        const ssize_t written = write_now(out, out.backlog.next_write());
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
// waited behind the gap follow. Called with the lock held; releases it while the warning logs.
void tell_dropped(std::unique_lock<std::mutex>& guard) {
    Output& out = *g_output;
    const std::uint64_t dropped = out.backlog.take_dropped();
    if (dropped > 0 && out.warnings.lines_dropped != nullptr) {
        const auto lines_dropped = out.warnings.lines_dropped;
        guard.unlock();
        lines_dropped(dropped);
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
        chunk.clear();
        if (cut) chunk += '\n';
        chunk.append(out.backlog.next_write().substr(0, kThreadWriteSize));
        guard.unlock();
        ssize_t written = -1;
        do {
            written = ::write(STDOUT_FILENO, chunk.data(), chunk.size());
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
            report_failed_write(error);
        }
        out.backlog_changed.notify_all();
    }
}

// Signals stay with the loop's thread: sd-event takes SIGINT only while every thread blocks it.
// Returns 0 once the thread runs, or the errno of the failure (EAGAIN at RLIMIT_NPROC).
int start_writer_thread() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int error = 0;
    try {
        std::thread(run_writer).detach();
    } catch (const std::system_error& failure) {
        error = failure.code().value();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

}  // namespace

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
                if (out.cut) result = write_whole(out.fd(), "\n");
                if (result.error == 0) {
                    out.cut = false;
                    result = write_whole(out.fd(), line);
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
        if (error != 0) report_failed_write(error);
    }
    if (started != nullptr) started(context);
}

void install_output_warnings(OutputWarnings warnings) {
    int thread_error = 0;
    {
        const std::lock_guard guard(g_output->lock);
        g_output->warnings = warnings;
        if (warnings.no_writer_thread != nullptr)
            thread_error = std::exchange(g_output->thread_error, 0);
    }
    if (thread_error != 0) warnings.no_writer_thread(thread_error);
}

int hand_output_to_loop(BacklogListener backlog_started, void* context) {
    Output& out = *g_output;
    const std::lock_guard guard(out.lock);
    prepare_notices();
    struct stat status {};
    if (out.mode != Mode::Direct || ::fstat(STDOUT_FILENO, &status) != 0) return -1;
    if (S_ISSOCK(status.st_mode)) {
        out.way = WriteWay::Send;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // A description of our own may be non-blocking; the inherited one must stay as it is.
        UniqueFd own(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (own) {
            out.own = std::move(own);
        } else if (flags < 0 || (flags & O_NONBLOCK) == 0) {
            // Another user's pipe, or /proc hidden: only a thread of our own may wait for it.
            out.thread_error = start_writer_thread();
            if (out.thread_error == 0) {
                out.mode = Mode::Thread;
                return -1;
            }
            out.way = WriteWay::NoWait;
        }
    } else {
        return -1;
    }
    out.mode = Mode::NonBlocking;
    out.listener = backlog_started;
    out.context = context;
    return out.fd();
}

void take_output_back() {
    Output& out = *g_output;
    const std::lock_guard guard(out.lock);
    if (out.mode != Mode::NonBlocking) return;
    out.own.reset();
    out.mode = Mode::Direct;
    out.way = WriteWay::Write;
    out.listener = nullptr;
    out.context = nullptr;
    out.cut = out.backlog.discard() || out.cut;
    (void)out.backlog.take_dropped();
}

void enter_final_lines() {
    Output& out = *g_output;
    const std::lock_guard guard(out.lock);
    out.final_lines = true;
    // The loop has stopped and can watch nothing more: flush_output writes the last lines. Asked
    // to watch, it would give the output back and the waiting lines with it.
    out.listener = nullptr;
    out.context = nullptr;
}

bool write_backlog() {
    Output& out = *g_output;
    std::unique_lock guard(out.lock);
    if (out.mode != Mode::NonBlocking) return out.backlog.idle();
    for (;;) {
        const int error = write_pending(out);
        if (error != 0) report_failed_write(error);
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
            fd = out.fd();
        }
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, static_cast<int>(left.count()));
    }
    return true;
}

}  // namespace pellarin::log
