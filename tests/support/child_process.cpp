// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "support/bus_value.hpp"

namespace pellarin::test {
namespace {

// Takes the error number as an argument, since posix_spawn returns its error rather than setting
// errno.
[[noreturn]] void throw_errno(int error, const std::string& step) {
    throw std::system_error(error, std::generic_category(), step);
}

std::string find_executable(const std::string& name,
                            const std::map<std::string, std::string>& env) {
    // A name containing a slash, relative or absolute, is used as given, without consulting PATH.
    if (name.find('/') != std::string::npos) return name;
    const auto path_entry = env.find("PATH");
    // The PATH searched is the child's, from `env`; when unset_env removed it, "/usr/bin:/bin" is
    // searched.
    const std::string path = path_entry != env.end() ? path_entry->second : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        // When no colon remains, end is npos and substr takes the rest: for "/usr/bin:/bin" the
        // first pass tries "/usr/bin/name" and the second "/bin/name". An empty entry, as in
        // "/bin::/usr/bin", means the current directory.
        std::string dir = path.substr(start, end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw_errno(ENOENT, "find " + name + " in PATH=" + path);
}

// posix_spawn's own objects, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// A close-on-exec pipe whose ends sit above 0-2, so redirecting one standard descriptor in
// the child can never clobber the end meant for another.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0) throw_errno(errno, "pipe2");
        // Copying from 3 upward matters when the test runs with a standard descriptor closed and
        // pipe2 hands out 0, 1 or 2; the originals are closed once copied.
        read_end = fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
        write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
        close(fds[0]);
        close(fds[1]);
        if (read_end < 0 || write_end < 0) throw_errno(errno, "fcntl F_DUPFD_CLOEXEC");
    }
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    // Hands the read end to the caller, so this destructor then closes only the write end.
    int release_read_end() { return std::exchange(read_end, -1); }
};

// Arranges descriptor `target` in the child; returns the pipe whose read end the test keeps.
std::unique_ptr<Pipe> redirect(posix_spawn_file_actions_t& actions, int target, StreamMode mode,
                               int given_fd = -1) {
    switch (mode) {
        case StreamMode::Pipe: {
            if (target == STDIN_FILENO) throw std::invalid_argument("stdin cannot be a pipe");
            auto pipe = std::make_unique<Pipe>();
            // dup2 leaves the target without close-on-exec, so it survives exec while both
            // original pipe ends close there; the test keeps the read end.
            posix_spawn_file_actions_adddup2(&actions, pipe->write_end, target);
            return pipe;
        }
        case StreamMode::DevNull:
            // stdin opens read-only, stdout or stderr write-only; the mode argument is unused
            // without O_CREAT.
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            return nullptr;
        case StreamMode::Closed:
            posix_spawn_file_actions_addclose(&actions, target);
            return nullptr;
        case StreamMode::Given:
            // The child gets its own copy of given_fd; the test's descriptor stays open and stays
            // the test's.
            if (given_fd < 0) throw std::invalid_argument("Given mode needs a descriptor");
            posix_spawn_file_actions_adddup2(&actions, given_fd, target);
            return nullptr;
    }
    return nullptr;
}

ExitStatus decode_wait_status(int status) {
    // waitpid is never given WUNTRACED here, so a status is either a death by signal or a normal
    // exit.
    if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status));
    return ExitStatus::exited(WEXITSTATUS(status));
}

}  // namespace

std::map<std::string, std::string> clean_environment() {
    std::map<std::string, std::string> env;
    const char* path = std::getenv("PATH");
    // An empty PATH in the test counts as unset.
    env["PATH"] = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    // Sanitizer settings pass through so an instrumented child reports as the test runner asked.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
}

std::string to_string(const ExitStatus& status) {
    if (status.kind == ExitStatus::Kind::Exited) {
        return "exited with status " + std::to_string(status.value);
    }
    return "killed by signal " + std::to_string(status.value) + " (" + strsignal(status.value) +
           ")";
}

void PrintTo(const ExitStatus& status, std::ostream* out) {
    *out << to_string(status);
}

ChildProcess::ChildProcess(ChildOptions options) : options_(std::move(options)) {
    if (options_.argv.empty()) throw std::invalid_argument("ChildProcess needs an argv");

    // clean_environment() comes first, options_.env overrides it, then unset_env removes names, so
    // an unset wins over a set of the same name. argv[0] is looked up in this merged environment.
    auto env = clean_environment();
    for (const auto& [name, value] : options_.env) env[name] = value;
    for (const auto& name : options_.unset_env) env.erase(name);
    const std::string executable = find_executable(options_.argv[0], env);

    // env_strings owns the "NAME=value" text that envp points into, so it must live until
    // posix_spawn returns; the map yields the entries sorted by name.
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : options_.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    // stdin can never be Pipe, so this result is always null and is dropped.
    redirect(setup.actions, STDIN_FILENO, options_.stdin_mode);
    auto out = redirect(setup.actions, STDOUT_FILENO, options_.stdout_mode, options_.stdout_fd);
    // O_NONBLOCK belongs to the open file description, which the child's stdout shares after dup2,
    // so the child's writes get EAGAIN instead of blocking when the pipe is full.
    if (out && options_.stdout_nonblocking)
        fcntl(out->write_end, F_SETFL, fcntl(out->write_end, F_GETFL) | O_NONBLOCK);
    auto err = redirect(setup.actions, STDERR_FILENO, options_.stderr_mode, options_.stderr_fd);

    // A test started from a background shell inherits SIGINT ignored, and the runner may block
    // signals: the child gets every disposition at its default and an empty mask.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const int spawned = posix_spawn(&pid_, executable.c_str(), &setup.actions, &setup.attributes,
                                    argv.data(), envp.data());
    // posix_spawn reports failure through its return value, not errno.
    if (spawned != 0) throw_errno(spawned, "start " + executable);

    // The pid stays ours until we reap it, so this pidfd refers to our child.
    try {
        // If opening the pidfd throws, no destructor runs for this half-built object, so the child
        // is killed and reaped here to leave neither a running process nor a zombie.
        pidfd_.emplace(pid_);
    } catch (...) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw;
    }
    // The Pipe objects are destroyed when the constructor returns, closing the test's copies of
    // the write ends. From then on only the child holds them, so the capture can see each stream
    // end once the child has exited.
    capture_ = std::make_unique<OutputCapture>(out ? out->release_read_end() : -1,
                                               err ? err->release_read_end() : -1);
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        // Not reaped yet, so the pid is still this child's.
        kill(pid_, SIGKILL);
        // Retries while a signal interrupts the wait, so the child is reaped before capture_ is
        // reset.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    capture_.reset();
}

std::string ChildProcess::stdout_text() const {
    return capture_->text(OutputStream::Stdout);
}
std::string ChildProcess::stderr_text() const {
    return capture_->text(OutputStream::Stderr);
}

testing::AssertionResult ChildProcess::wait_for(OutputStream stream, const TextPredicate& predicate,
                                                Deadline deadline,
                                                std::string_view description) const {
    const auto start = Clock::now();
    // wait_until fails both at the deadline and when the stream ends. ended() tells which, so the
    // message says "before the stream ended" or gives the milliseconds actually waited, e.g.
    // "within 20003 ms".
    if (capture_->wait_until(stream, predicate, deadline)) return testing::AssertionSuccess();
    const std::string when = capture_->ended(stream)
                                 ? "before the stream ended"
                                 : "within " + std::to_string(millis(Clock::now() - start)) + " ms";
    return testing::AssertionFailure()
           << (stream == OutputStream::Stdout ? "stdout" : "stderr") << " of " << options_.argv[0]
           << " did not show " << description << " " << when << "\n--- stdout ---\n"
           << stdout_text() << "\n--- stderr ---\n"
           << stderr_text();
}

testing::AssertionResult ChildProcess::wait_for_stdout(std::string_view needle,
                                                       Deadline deadline) const {
    // The needle is copied into a string the lambda captures by reference; it lives until wait_for
    // returns. The predicate is applied to all the text so far, not to each new piece.
    const std::string wanted(needle);
    return wait_for(
        OutputStream::Stdout,
        [&](std::string_view text) { return text.find(wanted) != std::string_view::npos; },
        deadline, c_quoted(wanted));
}

testing::AssertionResult ChildProcess::wait_for_stdout(const TextPredicate& predicate,
                                                       Deadline deadline,
                                                       std::string_view description) const {
    return wait_for(OutputStream::Stdout, predicate, deadline, description);
}

testing::AssertionResult ChildProcess::wait_for_stderr(std::string_view needle,
                                                       Deadline deadline) const {
    const std::string wanted(needle);
    return wait_for(
        OutputStream::Stderr,
        [&](std::string_view text) { return text.find(wanted) != std::string_view::npos; },
        deadline, c_quoted(wanted));
}

testing::AssertionResult ChildProcess::wait_for_stderr(const TextPredicate& predicate,
                                                       Deadline deadline,
                                                       std::string_view description) const {
    return wait_for(OutputStream::Stderr, predicate, deadline, description);
}

void ChildProcess::send_signal(int signal) {
    // Once status_ is set, the pid may belong to another process, so nothing is sent.
    if (!status_) pidfd_->send_signal(signal);
}

std::optional<ExitStatus> ChildProcess::wait_exit(Deadline deadline) {
    // After a status has been stored, later calls skip the loop and return it again.
    while (!status_) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, so this call never blocks; EINTR goes
        // round the loop again, and any other error throws.
        const pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            status_ = decode_wait_status(status);
            break;
        }
        if (reaped < 0 && errno != EINTR) throw_errno(errno, "waitpid");
        // The deadline is checked after waitpid, so a child that has already ended is reaped even
        // when the deadline has passed.
        if (Clock::now() >= deadline) return std::nullopt;
        pidfd_->wait_end(deadline);
    }
    // The child's last words are in the pipes by now; make sure they are read.
    capture_->sync();
    return status_;
}

void ChildProcess::close_stdout_reader() {
    capture_->close_stdout();
}

void ChildProcess::pause_stdout_reader() {
    capture_->pause_stdout();
}

void ChildProcess::resume_stdout_reader() {
    capture_->resume_stdout();
}

}  // namespace pellarin::test
