// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/output_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pellarin::test {

// Read ends become non-blocking so drain can read until EAGAIN without stalling the thread. A
// stream given -1 keeps fd -1 and ended true.
OutputCapture::OutputCapture(int stdout_fd, int stderr_fd) {
    const int fds[2] = {stdout_fd, stderr_fd};
    for (int at = 0; at < 2; ++at) {
        if (fds[at] < 0) continue;
        fcntl(fds[at], F_SETFL, fcntl(fds[at], F_GETFL) | O_NONBLOCK);
        streams_[at].fd = fds[at];
        streams_[at].ended = false;
    }
    // The eventfd must exist before the thread starts, because run polls it from the first loop.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
}

// stop_ is set under the lock and then the thread is woken, so run sees it on its next pass,
// drains once more and returns. Joining before closing the fds keeps the thread from reading a
// closed descriptor.
OutputCapture::~OutputCapture() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
    thread_.join();
    for (auto& stream : streams_) {
        if (stream.fd >= 0) close(stream.fd);
    }
    close(wake_fd_);
}

std::string OutputCapture::text(OutputStream stream) const {
    std::lock_guard lock(mutex_);
    return streams_[static_cast<int>(stream)].text;
}

bool OutputCapture::ended(OutputStream stream) const {
    std::lock_guard lock(mutex_);
    return streams_[static_cast<int>(stream)].ended;
}

// Returns early once the stream has ended even if the predicate is false; the final check under
// the lock decides the result.
bool OutputCapture::wait_until(OutputStream which, const TextPredicate& predicate,
                               Deadline deadline) const {
    const Stream& stream = streams_[static_cast<int>(which)];
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return stream.ended || predicate(stream.text); });
    return predicate(stream.text);
}

// Each call takes a ticket; run copies requested_ before it drains and stores that copy in served_
// afterwards. If requested_ goes from 3 to 4, this returns only after a pass that read 4, so the
// drain began after this request.
void OutputCapture::sync() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++requested_;
    lock.unlock();
    wake();
    lock.lock();
    changed_.wait(lock, [&] { return served_ >= ticket; });
}

void OutputCapture::close_stdout() {
    {
        std::lock_guard lock(mutex_);
        close_stdout_requested_ = true;
    }
    sync();
}

// Like close_stdout and resume_stdout, sets its flag and then syncs, so the reading thread has
// taken the new value before this returns.
void OutputCapture::pause_stdout() {
    {
        std::lock_guard lock(mutex_);
        stdout_paused_ = true;
    }
    sync();
}

void OutputCapture::resume_stdout() {
    {
        std::lock_guard lock(mutex_);
        stdout_paused_ = false;
    }
    sync();
}

// Adds 1 to the eventfd counter; several wakes before run reads it collapse into one wakeup.
void OutputCapture::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

// Reads until EAGAIN. A zero-byte read or any error other than EINTR and EAGAIN closes the fd and
// marks the stream ended. Each chunk is appended under the lock and waiters are notified at once,
// so they see partial output.
void OutputCapture::drain(Stream& stream) {
    char buffer[65536];
    while (stream.fd >= 0) {
        const ssize_t got = read(stream.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        std::lock_guard lock(mutex_);
        if (got > 0) {
            stream.text.append(buffer, static_cast<std::size_t>(got));
        } else {
            close(stream.fd);
            stream.fd = -1;
            stream.ended = true;
        }
        changed_.notify_all();
    }
}

// A paused stdout is polled as fd -1, which poll skips, so its pipe fills. The pause value used in
// poll comes from the previous pass; a pause request also wakes the thread.
void OutputCapture::run() {
    bool stdout_paused = false;
    for (;;) {
        pollfd fds[3] = {{wake_fd_, POLLIN, 0},
                         {stdout_paused ? -1 : streams_[0].fd, POLLIN, 0},
                         {streams_[1].fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR) return;

        std::uint64_t counter = 0;
        // Reading the eventfd resets its counter; when only a pipe woke poll, this non-blocking
        // read fails and is ignored.
        [[maybe_unused]] const auto got = read(wake_fd_, &counter, sizeof counter);
        std::unique_lock lock(mutex_);
        // Requests seen now are served by the drain below, which reads everything the
        // writers put into the pipes before the request was made.
        const std::uint64_t requested = requested_;
        const bool close_stdout = close_stdout_requested_;
        const bool stop = stop_;
        stdout_paused = stdout_paused_;
        lock.unlock();

        if (!stdout_paused) drain(streams_[0]);
        drain(streams_[1]);

        lock.lock();
        // The close comes after the drain, so data already in the pipe stays in the text.
        if (close_stdout && streams_[0].fd >= 0) {
            close(streams_[0].fd);
            streams_[0].fd = -1;
            streams_[0].ended = true;
        }
        // served_ takes the snapshot, not the current requested_, because a request made after the
        // snapshot may not be covered by this drain.
        served_ = requested;
        changed_.notify_all();
        if (stop) return;
    }
}

}  // namespace pellarin::test
