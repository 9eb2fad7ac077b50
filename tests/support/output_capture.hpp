// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Collects what a child writes to its stdout and stderr pipes on a thread of its own, so the
// child never blocks on a full pipe while the test waits on something else.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/deadline.hpp"

namespace pellarin::test {

using TextPredicate = std::function<bool(std::string_view text)>;

enum class OutputStream { Stdout = 0, Stderr = 1 };

class OutputCapture {
public:
    // Takes ownership of the read ends; -1 for a stream that is not captured.
    OutputCapture(int stdout_fd, int stderr_fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string text(OutputStream stream) const;
    // True once the stream reached end-of-file, was closed by us, or was never captured.
    bool ended(OutputStream stream) const;

    // Waits until `predicate` holds for the text so far, the stream ends, or `deadline`;
    // returns whether the predicate held.
    bool wait_until(OutputStream stream, const TextPredicate& predicate, Deadline deadline) const;

    // Returns once everything already written into the pipes has been read.
    void sync();

    // Reads what is pending, then closes our end of the stdout pipe: the writer's next write
    // fails with EPIPE.
    void close_stdout();

    // Stops reading stdout (the pipe then fills and the writer stalls) and starts again.
    // Returns once the reading thread has seen the change.
    void pause_stdout();
    void resume_stdout();

private:
    struct Stream {
        int fd = -1;
        std::string text;
        bool ended = true;
    };

    void run();
    void drain(Stream& stream);
    void wake();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Stream streams_[2];
    int wake_fd_ = -1;
    std::uint64_t requested_ = 0;
    std::uint64_t served_ = 0;
    bool close_stdout_requested_ = false;
    bool stdout_paused_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace pellarin::test
