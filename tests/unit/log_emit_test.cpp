// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The installed facility end to end. Set-up is once per process, so each case runs in a forked
// child whose standard output and error are captured through pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log_allocation_counter.hpp"

namespace pellarin::log {
namespace {

// Upper bound on how long run_in_child waits for both pipes to close; past it the child gets
// SIGKILL and the case fails.
constexpr int kChildTimeoutMs = 10'000;

// What run_in_child gathers from one forked child: everything it wrote to standard output and
// standard error, and its exit code.
struct ChildResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // -1 unless the child exited normally
};

// A null value removes the variable, so a case can test the unset state; the final 1 tells setenv
// to overwrite any value inherited from the test process.
void set_env(const char* name, const char* value_or_null) {
    if (value_or_null == nullptr)
        unsetenv(name);
    else
        setenv(name, value_or_null, 1);
}

// Forks, runs body in the child with standard output and error redirected into two pipes and both
// variables set, and returns what the parent read; body's return value becomes the child's exit
// status through _exit.
ChildResult run_in_child(const char* pellarin_log, const char* no_color,
                         const std::function<int()>& body) {
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe(out_pipe.data()) != 0 || pipe(err_pipe.data()) != 0) ADD_FAILURE() << "pipe failed";
    const pid_t pid = fork();
    // The pipe write ends become descriptors 1 and 2 before the four originals are closed, so the
    // duplicates are the only write ends the child keeps.
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        // The variables are set after fork, so only the child sees them and the test process's own
        // environment stays as it was.
        set_env("PELLARIN_LOG", pellarin_log);
        set_env("NO_COLOR", no_color);
        // _exit skips atexit handlers and static destructors in the child; the status a parent
        // sees keeps only the low 8 bits of the returned int.
        _exit(body());
    }
    // The parent closes its copies of the write ends; otherwise read would never report end of
    // file, because a write end would stay open after the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);

    ChildResult result;
    // Index 0 is standard output and index 1 is standard error in both fds and sinks, so bytes
    // from a ready descriptor go to the matching string.
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    // One absolute deadline covers the whole loop, so the time left shrinks with each poll instead
    // of restarting.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildTimeoutMs);
    int open_streams = 2;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A poll timeout or error (a return of 0 or less) is treated as a hung child: it is killed
        // and the loop stops, keeping whatever was read so far.
        if (left.count() <= 0 ||
            poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "child did not finish in time";
            kill(pid, SIGKILL);
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A closed stream has its fd set to -1, which poll ignores; a descriptor with no
            // events this round is skipped.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::array<char, 4096> buffer{};
            // After the child closes its end, revents may hold POLLHUP; read then returns 0 and
            // the else branch closes the stream.
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    // waitpid reaps the child even after SIGKILL; a killed child fails WIFEXITED, so exit_status
    // stays -1.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

// getline drops each line feed and yields no empty last piece, so "a\nb\n" gives the two lines "a"
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ"
bool is_timestamp(std::string_view text) {
    // In the shape, 'd' stands for any ASCII digit and every other character must match exactly;
    // only the layout is checked, not whether the values make a real time.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

// The text after the timestamp and its space on each line; "?" for a line without them.
std::vector<std::string> bodies_of(const std::string& text) {
    std::vector<std::string> bodies;
    for (const std::string& line : lines_of(text)) {
        // The stamp is 27 characters and one space follows it, so a body starts at index 28; a
        // line of 28 characters or fewer counts as unstamped.
        const bool stamped = line.size() > 28 &&
                             is_timestamp(std::string_view(line).substr(0, 27)) && line[27] == ' ';
        bodies.push_back(stamped ? line.substr(28) : "?");
    }
    return bodies;
}

// Six events over two targets and four levels, so each PELLARIN_LOG value can be judged by which
// of them appear.
int emit_sample_events() {
    setup_from_environment();
    PELLARIN_INFO("xdg_desktop_portal_pellarin", "online");
    PELLARIN_DEBUG("xdg_desktop_portal_pellarin", "service debug");
    PELLARIN_INFO("xdg_desktop_portal_pellarin::notification", "add", plain("app_id", "a"));
    PELLARIN_DEBUG("dbus", "library debug");
    PELLARIN_TRACE("dbus", "library trace");
    PELLARIN_WARN("dbus", "library warn");
    return 0;
}

TEST(LogEmit, FilterVariableSelectsTheWrittenEvents) {
    struct Case {
        const char* pellarin_log;
        std::vector<std::string> bodies;
    };
    // Unset means info; an empty value and "error" both write nothing, since the only warning is
    // above error; a malformed value or a non-UTF-8 byte gives exactly the unset output.
    const std::vector<Case> cases = {
        {nullptr,
         {" INFO xdg_desktop_portal_pellarin: online",
          " INFO xdg_desktop_portal_pellarin::notification: add app_id=a",
          " WARN dbus: library warn"}},
        {"", {}},
        {"error", {}},
        {"debug",
         {" INFO xdg_desktop_portal_pellarin: online",
          "DEBUG xdg_desktop_portal_pellarin: service debug",
          " INFO xdg_desktop_portal_pellarin::notification: add app_id=a",
          "DEBUG dbus: library debug", " WARN dbus: library warn"}},
        {"xdg_desktop_portal_pellarin::notification=info",
         {" INFO xdg_desktop_portal_pellarin::notification: add app_id=a"}},
        {"info,foo=bogus",
         {" INFO xdg_desktop_portal_pellarin: online",
          " INFO xdg_desktop_portal_pellarin::notification: add app_id=a",
          " WARN dbus: library warn"}},
        {"\xff",
         {" INFO xdg_desktop_portal_pellarin: online",
          " INFO xdg_desktop_portal_pellarin::notification: add app_id=a",
          " WARN dbus: library warn"}},
    };
    for (const Case& c : cases) {
        const ChildResult child = run_in_child(c.pellarin_log, "1", emit_sample_events);
        const std::string label = c.pellarin_log ? c.pellarin_log : "(unset)";
        EXPECT_EQ(child.exit_status, 0) << label;
        EXPECT_EQ(bodies_of(child.out), c.bodies) << label;
        EXPECT_EQ(child.err, "") << label;  // a rejected value falls back without a word
    }
}

TEST(LogEmit, ColourFollowsNoColor) {
    struct Case {
        const char* no_color;
        bool coloured;
    };
    // Colour stays on when NO_COLOR is unset or empty and turns off for a non-empty value.
    for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
        const ChildResult child = run_in_child(nullptr, c.no_color, [] {
            setup_from_environment();
            PELLARIN_INFO("xdg_desktop_portal_pellarin", "online", quoted("name", "n"));
            return 0;
        });
        const std::string label = c.no_color ? c.no_color : "(unset)";
        ASSERT_EQ(lines_of(child.out).size(), 1U) << label;
        if (c.coloured) {
            EXPECT_TRUE(child.out.starts_with("\x1b[2m")) << label;
            EXPECT_TRUE(child.out.ends_with("\x1b[3mname\x1b[0m\x1b[2m=\x1b[0m\"n\"\n")) << label;
        } else {
            EXPECT_EQ(child.out.find('\x1b'), std::string::npos) << label;
            EXPECT_EQ(
                bodies_of(child.out),
                std::vector<std::string>{" INFO xdg_desktop_portal_pellarin: online name=\"n\""})
                << label;
        }
    }
}

// Shows whether a field argument was evaluated: each call increments the counter and returns the
// new count.
int count_evaluations(int& evaluations) {
    ++evaluations;
    return evaluations;
}

// Only the enabled INFO event may evaluate its field, so the child exits with 1 and the line reads
// n=1; if the disabled DEBUG event evaluated its argument, the status would be 2 and the line n=2.
TEST(LogEmit, DisabledEventsEvaluateNoField) {
    const ChildResult child = run_in_child("info", "1", [] {
        setup_from_environment();
        int evaluations = 0;
        PELLARIN_DEBUG("dbus", "hidden",
                       number("n", static_cast<std::uint64_t>(count_evaluations(evaluations))));
        PELLARIN_INFO("dbus", "shown",
                      number("n", static_cast<std::uint64_t>(count_evaluations(evaluations))));
        return evaluations;
    });
    EXPECT_EQ(child.exit_status, 1);
    EXPECT_EQ(bodies_of(child.out), std::vector<std::string>{" INFO dbus: shown n=1"});
}

void emit_numbered(std::uint64_t n) {
    PELLARIN_INFO("xdg_desktop_portal_pellarin", "event", number("n", n));
}

TEST(LogEmit, EventsBeforeSetupAreDiscardedAndNotJudgedEarly) {
    const ChildResult child = run_in_child(nullptr, "1", [] {
        // A function-local static callsite is asked before set-up and again after it; enabled()
        // must flip from false to true, so the early answer is not kept.
        static Callsite site{Level::Info, "xdg_desktop_portal_pellarin"};
        const bool before = site.enabled();
        emit_numbered(1);
        emit(site, "direct", {});
        setup_from_environment();
        emit_numbered(2);
        return before == false && site.enabled() ? 0 : 1;
    });
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(bodies_of(child.out),
              std::vector<std::string>{" INFO xdg_desktop_portal_pellarin: event n=2"});
}

TEST(LogEmit, WarmEventsAllocateNothing) {
    const ChildResult child = run_in_child(nullptr, "1", [] {
        setup_from_environment();
        const std::array<std::string_view, 2> keys{"title", "body"};
        auto emit_add = [&keys] {
            PELLARIN_INFO("xdg_desktop_portal_pellarin::notification", "AddNotification",
                          plain("app_id", "org.example.App"), plain("id", "line\nfeed"),
                          quoted_list("keys", keys), number("n", 42));
            PELLARIN_DEBUG("xdg_desktop_portal_pellarin::notification", "disabled");
        };
        // One call before counting warms the event path, so only the following 100 calls are
        // measured.
        emit_add();
        testing::count_allocations(true);
        for (int i = 0; i < 100; ++i) emit_add();
        testing::count_allocations(false);
        // The allocation count becomes the exit status, so any counted allocation fails the test;
        // the 101 lines are the warm-up call plus the 100 counted ones.
        return testing::counted_allocations();
    });
    EXPECT_EQ(child.exit_status, 0) << "allocations while warm";
    EXPECT_EQ(bodies_of(child.out).size(), 101U);
}

// Set-up may run only once per process: the second call ends the child with status 101 and a
// message on standard error, and nothing reaches standard output.
TEST(LogEmit, SecondSetupIsFatalWithStatus101) {
    const ChildResult child = run_in_child(nullptr, "1", [] {
        setup_from_environment();
        setup_from_environment();
        return 0;
    });
    EXPECT_EQ(child.exit_status, 101);
    EXPECT_NE(child.err.find("Unable to install global subscriber"), std::string::npos)
        << child.err;
    EXPECT_EQ(child.out, "");
}

TEST(LogEmit, FailedWriteIsReportedOnStandardErrorAndLoggingGoesOn) {
    struct Case {
        const char* name;
        void (*break_stdout)();
        const char* error_text;
    };
    // Two ways to break descriptor 1 before set-up; each failed write must leave one notice with
    // the system error text on standard error, and the child must still exit with 0.
    const std::array<Case, 2> cases{{
        {"closed descriptor", [] { close(STDOUT_FILENO); }, "Bad file descriptor"},
        {"pipe without reader",
         [] {
             std::array<int, 2> fds{};
             if (pipe(fds.data()) != 0) _exit(2);
             dup2(fds[1], STDOUT_FILENO);
             close(fds[0]);
             close(fds[1]);
             // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE instead
             // of ending the process.
             signal(SIGPIPE, SIG_IGN);
         },
         "Broken pipe"},
    }};
    for (const Case& c : cases) {
        const ChildResult child = run_in_child(nullptr, "1", [&c] {
            c.break_stdout();
            setup_from_environment();
            emit_numbered(1);
            emit_numbered(2);
            return 0;
        });
        const std::string notice =
            std::string("pellarin: failed to write log line to standard output: ") + c.error_text;
        EXPECT_EQ(child.exit_status, 0) << c.name;
        // Two events give two identical notices, so each failed line is reported on its own.
        EXPECT_EQ(lines_of(child.err), (std::vector<std::string>{notice, notice})) << c.name;
    }
}

TEST(LogEmit, NonBlockingStandardOutputStillGetsWholeLines) {
    // Longer than the pipe holds: a write that does not wait takes only part of a line.
    static const std::string kLong(200'000, 'x');
    const ChildResult child = run_in_child(nullptr, "1", [] {
        // O_NONBLOCK is added to the existing flags; status 2 marks a failed fcntl, distinct from
        // the normal 0.
        if (fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) != 0)
            return 2;
        setup_from_environment();
        for (std::uint64_t i = 0; i < 20; ++i)
            PELLARIN_INFO("dbus", "line", number("n", i), plain("payload", kLong));
        return 0;
    });
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.err, "");
    const std::vector<std::string> bodies = bodies_of(child.out);
    ASSERT_EQ(bodies.size(), 20u);
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(bodies[i] == " INFO dbus: line n=" + std::to_string(i) + " payload=" + kLong)
            << "line " << i << ": " << bodies[i].substr(0, 80);
}

TEST(LogEmit, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 300;
    // Longer than the pipe's atomic write size, so the kernel may split the write.
    static const std::string kLong(10'000, 'x');
    const ChildResult child = run_in_child(nullptr, "1", [] {
        setup_from_environment();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLinesPerThread; ++i)
                    PELLARIN_INFO("dbus", "line", number("thread", static_cast<std::uint64_t>(t)),
                                  plain("payload", i % 2 == 0 ? std::string_view(kLong) : "short"));
            });
        for (std::thread& thread : threads) thread.join();
        return 0;
    });
    EXPECT_EQ(child.exit_status, 0);
    const std::vector<std::string> bodies = bodies_of(child.out);
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    // Eight legal bodies, one for each thread and payload; any body outside this set means two
    // lines were mixed.
    std::vector<std::string> possible;
    for (int t = 0; t < kThreads; ++t)
        for (std::string_view payload : {std::string_view(kLong), std::string_view("short")})
            possible.push_back(" INFO dbus: line thread=" + std::to_string(t) +
                               " payload=" + std::string(payload));
    for (const std::string& body : bodies) {
        const bool whole = std::find(possible.begin(), possible.end(), body) != possible.end();
        ASSERT_TRUE(whole) << body.substr(0, 120);
    }
}

}  // namespace
}  // namespace pellarin::log
