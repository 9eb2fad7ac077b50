// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A child process owned by a test: started with an explicit, clean environment and default
// signal handling, its output captured, every wait bounded, killed and reaped on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/deadline.hpp"
#include "support/output_capture.hpp"
#include "support/pidfd.hpp"

namespace pellarin::test {

enum class StreamMode {
    Pipe,     // captured by the test (stdout, stderr only)
    DevNull,  // /dev/null
    Closed,   // the descriptor is not open in the child
    Given,    // a descriptor of the test's (ChildOptions::stdout_fd, stderr_fd), which it keeps
};

struct ChildOptions {
    // argv[0] without a slash is looked up in the child's PATH.
    std::vector<std::string> argv{};
    // Set on top of clean_environment(); a later entry for a name replaces the earlier one.
    std::map<std::string, std::string> env{};
    // Removed after `env` is applied (e.g. "PATH").
    std::vector<std::string> unset_env{};
    StreamMode stdin_mode = StreamMode::DevNull;
    StreamMode stdout_mode = StreamMode::Pipe;
    StreamMode stderr_mode = StreamMode::Pipe;
    // The stdout pipe's file description is handed over non-blocking (Pipe mode only).
    bool stdout_nonblocking = false;
    // What the child gets as stdout and stderr in Given mode: a pipe the test also writes or
    // never reads, a file.
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// The base every child starts from: PATH (the test's own, or /usr/bin:/bin), plus the
// sanitizer option variables when the test runner set them. Nothing from the user's session.
std::map<std::string, std::string> clean_environment();

struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0;  // exit code or signal number

    static ExitStatus exited(int code) { return {Kind::Exited, code}; }
    static ExitStatus killed_by(int signal) { return {Kind::Signaled, signal}; }
    bool operator==(const ExitStatus&) const = default;
};

// "exited with status 0", "killed by signal 15 (Terminated)".
std::string to_string(const ExitStatus& status);
void PrintTo(const ExitStatus& status, std::ostream* out);

class ChildProcess {
public:
    // Starts the child; throws std::system_error when it cannot be executed.
    explicit ChildProcess(ChildOptions options);
    // SIGKILL unless it has already been reaped, then reap it and stop capturing.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const ChildOptions& options() const { return options_; }

    std::string stdout_text() const;
    std::string stderr_text() const;

    // Wait until the stream contains `needle` (or `predicate` holds for the whole text so far).
    // Fails early when the stream ends without it. The failure message shows the stream.
    testing::AssertionResult wait_for_stdout(std::string_view needle,
                                             Deadline deadline = deadline_after()) const;
    testing::AssertionResult wait_for_stdout(const TextPredicate& predicate, Deadline deadline,
                                             std::string_view description = "the condition") const;
    testing::AssertionResult wait_for_stderr(std::string_view needle,
                                             Deadline deadline = deadline_after()) const;
    testing::AssertionResult wait_for_stderr(const TextPredicate& predicate, Deadline deadline,
                                             std::string_view description = "the condition") const;

    // Delivers `signal` through a pidfd, so a reaped child's reused pid is never hit;
    // a no-op once the child has been reaped.
    void send_signal(int signal);

    // The child's end, or nullopt at the deadline. Once it returns a status, everything the
    // child wrote is in stdout_text()/stderr_text().
    std::optional<ExitStatus> wait_exit(Deadline deadline = deadline_after());

    // Closes the test's end of the child's stdout pipe: the child's next write to stdout gets
    // EPIPE (or SIGPIPE if it does not ignore that).
    void close_stdout_reader();

    // Stops reading the child's stdout pipe, so that it fills and the child's writes stall,
    // and starts reading again. What the child writes meanwhile stays in the pipe.
    void pause_stdout_reader();
    void resume_stdout_reader();

private:
    testing::AssertionResult wait_for(OutputStream stream, const TextPredicate& predicate,
                                      Deadline deadline, std::string_view description) const;

    ChildOptions options_;
    pid_t pid_ = -1;
    std::optional<Pidfd> pidfd_;
    std::optional<ExitStatus> status_;
    std::unique_ptr<OutputCapture> capture_;
};

}  // namespace pellarin::test
