// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// What the running service writes on standard output: which events the log filter lets
// through, the line form, and colour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "os/write_nowait.hpp"
#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/output_capture.hpp"
#include "support/portal_calls.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

// Lines as written after the timestamp and its space.
const std::string kOnline =
    R"( INFO xdg_desktop_portal_pellarin: xdg-desktop-portal-pellarin online )"
    R"(name="org.freedesktop.impl.portal.desktop.pellarin" path="/org/freedesktop/portal/desktop")";
const std::string kRemove =
    " INFO xdg_desktop_portal_pellarin::notification: RemoveNotification "
    "app_id=org.example.App id=never-added";
const std::string kAdd =
    " INFO xdg_desktop_portal_pellarin::notification: AddNotification "
    R"(app_id=org.example.App id=greeting keys=["title"])";
const std::string kShutdown =
    " INFO xdg_desktop_portal_pellarin: shutdown signal received, exiting cleanly";

const std::regex kTimestampAndSpace(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
const std::regex kSgrSequence("\x1b\\[[0-9;]*m");

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line without its leading timestamp; nullopt when it does not start with one.
std::optional<std::string> after_timestamp(const std::string& line) {
    // Only the timestamp goes through the regex: libstdc++ recurses once per character matched,
    // and a line can be longer than the stack allows.
    constexpr std::size_t kLength = 28;
    if (line.size() < kLength ||
        !std::regex_match(line.begin(), line.begin() + kLength, kTimestampAndSpace))
        return std::nullopt;
    return line.substr(kLength);
}

// Starts the service with `env` on top of the usual, waits until it owns its name (its online
// line may be filtered out), makes one call of each kind, interrupts it and returns what it
// wrote on stdout.
std::string stdout_of_a_session(const std::map<std::string, std::string>& env,
                                const std::vector<std::string>& unset = {}) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus);
    BusClient client(bus.address());
    ChildOptions options = service_options(bus, env);
    for (const std::string& name : unset) options.env.erase(name);
    ChildProcess service(options);

    EXPECT_TRUE(client.wait_for_name(kPortalBusName));
    EXPECT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "never-added")), ""));
    EXPECT_TRUE(is_method_return(
        client.call(add_notification_call(kApp, "greeting", {{"title", Value::s("Hello")}})), ""));
    EXPECT_TRUE(daemon.wait_for_records(1));
    expect_orderly_exit(service);
    EXPECT_EQ(service.stderr_text(), "");
    return service.stdout_text();
}

struct FilterCase {
    std::string name;
    std::optional<std::string> filter;  // PELLARIN_LOG; nullopt leaves it unset
    std::vector<std::string> own_lines;
    bool library_debug_lines;  // DEBUG lines of the bus library's target
};

void PrintTo(const FilterCase& row, std::ostream* out) {
    *out << row.name;
}

class LogFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, writes_exactly_the_enabled_events) {
    const FilterCase& row = GetParam();
    std::map<std::string, std::string> env;
    if (row.filter) env["PELLARIN_LOG"] = *row.filter;
    const std::string out = stdout_of_a_session(env);

    std::vector<std::string> own;
    std::size_t library_debug = 0;
    for (const std::string& line : lines_of(out)) {
        const auto text = after_timestamp(line);
        ASSERT_TRUE(text.has_value()) << "not a log line: " << line;
        if (text->starts_with("DEBUG sd_bus: "))
            ++library_debug;
        else
            own.push_back(*text);
    }
    EXPECT_TRUE(out.empty() || out.ends_with("\n")) << out;
    EXPECT_EQ(own, row.own_lines) << out;
    EXPECT_EQ(library_debug > 0, row.library_debug_lines) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, LogFilterTest,
    testing::Values(
        FilterCase{"unset_means_info", std::nullopt, {kOnline, kRemove, kAdd, kShutdown}, false},
        FilterCase{"empty_writes_nothing", "", {}, false},
        FilterCase{"warn_silences_the_service", "warn", {}, false},
        FilterCase{
            "debug_adds_the_library_lines", "debug", {kOnline, kRemove, kAdd, kShutdown}, true},
        FilterCase{"notification_target_only",
                   "xdg_desktop_portal_pellarin::notification=info",
                   {kRemove, kAdd},
                   false},
        FilterCase{"target_prefix_covers_the_notification_target",
                   "xdg_desktop_portal_pellarin=info",
                   {kOnline, kRemove, kAdd, kShutdown},
                   false},
        FilterCase{"longest_target_decides", "debug,xdg_desktop_portal_pellarin=warn", {}, true},
        FilterCase{"target_alone_enables_all_its_levels", "sd_bus", {}, true},
        FilterCase{"one_bad_directive_falls_back_to_info",
                   "info,foo=bogus",
                   {kOnline, kRemove, kAdd, kShutdown},
                   false},
        FilterCase{"bad_directive_does_not_keep_the_good_ones",
                   "debug,foo=bogus",
                   {kOnline, kRemove, kAdd, kShutdown},
                   false},
        FilterCase{"not_text_falls_back_to_info",
                   "debug\xff",
                   {kOnline, kRemove, kAdd, kShutdown},
                   false}),
    [](const testing::TestParamInfo<FilterCase>& row) { return row.param.name; });

struct ColourCase {
    std::string name;
    std::optional<std::string> no_color;  // nullopt leaves NO_COLOR unset
    bool coloured;
};

void PrintTo(const ColourCase& row, std::ostream* out) {
    *out << row.name;
}

class LogColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(LogColourTest, colours_lines_unless_no_color_is_set_and_not_empty) {
    const ColourCase& row = GetParam();
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    if (row.no_color)
        env["NO_COLOR"] = *row.no_color;
    else
        unset.push_back("NO_COLOR");
    const std::string out = stdout_of_a_session(env, unset);

    const std::vector<std::string> lines = lines_of(out);
    std::vector<std::string> plain;
    for (const std::string& line : lines) {
        if (row.coloured) {
            // The timestamp is faint and the level green, each piece followed by a reset.
            EXPECT_TRUE(line.starts_with("\x1b[2m")) << line;
            EXPECT_NE(line.find("Z\x1b[0m \x1b[32m INFO\x1b[0m "), std::string::npos) << line;
        }
        const std::string stripped = std::regex_replace(line, kSgrSequence, "");
        const auto text = after_timestamp(stripped);
        ASSERT_TRUE(text.has_value()) << "not a log line: " << line;
        plain.push_back(*text);
    }
    EXPECT_EQ(plain, (std::vector<std::string>{kOnline, kRemove, kAdd, kShutdown})) << out;
    if (row.coloured) {
        // Field names are italic.
        EXPECT_NE(out.find("\x1b[3mname\x1b[0m"), std::string::npos) << out;
        EXPECT_NE(out.find("\x1b[3mapp_id\x1b[0m"), std::string::npos) << out;
    } else {
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    NoColor, LogColourTest,
    testing::Values(ColourCase{"unset", std::nullopt, true}, ColourCase{"empty", "", true},
                    ColourCase{"one", "1", false}, ColourCase{"zero", "0", false},
                    ColourCase{"not_text", "\xff", true}),
    [](const testing::TestParamInfo<ColourCase>& row) { return row.param.name; });

TEST(LogOutput, lines_of_concurrent_calls_stay_whole) {
    constexpr int kCalls = 64;
    TestBus bus;
    BusClient client(bus.address());
    ServiceProcess service(bus);

    std::vector<MethodCall> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(remove_notification_call(kApp, "n" + std::to_string(i)));
    }
    const std::vector<Arrival> replies = client.call_concurrently(calls);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCalls));
    for (const Arrival& reply : replies) EXPECT_TRUE(is_method_return(reply.result, ""));

    const auto all_logged = [](std::string_view text) {
        std::size_t count = 0;
        for (auto at = text.find("RemoveNotification"); at != std::string_view::npos;
             at = text.find("RemoveNotification", at + 1))
            ++count;
        return count == kCalls && text.ends_with("\n");
    };
    ASSERT_TRUE(service.process().wait_for_stdout(all_logged, deadline_after(), "every call"));

    const std::regex remove_line(
        " INFO xdg_desktop_portal_pellarin::notification: RemoveNotification "
        "app_id=org\\.example\\.App id=n([0-9]+)");
    std::set<int> ids;
    const std::vector<std::string> lines = lines_of(service.process().stdout_text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCalls + 1));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto text = after_timestamp(lines[i]);
        std::smatch match;
        ASSERT_TRUE(text && std::regex_match(*text, match, remove_line)) << lines[i];
        ids.insert(std::stoi(match[1].str()));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
}

// An id that makes its RemoveNotification line about `size` bytes long, numbered so that the
// order of the lines shows.
std::string long_id(int number, std::size_t size) {
    std::string id = "n" + std::to_string(number) + "-";
    id.resize(size, 'x');
    return id;
}

std::string remove_text(const std::string& id) {
    return " INFO xdg_desktop_portal_pellarin::notification: RemoveNotification "
           "app_id=org.example.App id=" +
           id;
}

const std::string kDroppedText =
    " WARN xdg_desktop_portal_pellarin: log lines dropped while standard output was not "
    "writable lines=";

MethodCall ping_call() {
    return {.destination = kPortalBusName,
            .path = kPortalPath,
            .interface = "org.freedesktop.DBus.Peer",
            .member = "Ping"};
}

// Each line without its timestamp; "not a log line: ..." for a line without one.
std::vector<std::string> texts_of(const std::string& out) {
    std::vector<std::string> texts;
    for (const std::string& line : lines_of(out))
        texts.push_back(after_timestamp(line).value_or("not a log line: " + line.substr(0, 80)));
    return texts;
}

// The flags of the open file description behind the service's standard output.
unsigned long stdout_description_flags(pid_t pid) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/1");
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("flags:")) return std::stoul(line.substr(6), nullptr, 8);
    throw std::runtime_error("no flags for the stdout of " + std::to_string(pid));
}

// Compares without printing hundreds of kilobytes of ids.
testing::AssertionResult same_lines(const std::vector<std::string>& actual,
                                    const std::vector<std::string>& expected) {
    for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
        const std::string got = i < actual.size() ? actual[i] : "(none)";
        const std::string want = i < expected.size() ? expected[i] : "(none)";
        if (got != want)
            return testing::AssertionFailure()
                   << "line " << i << " of " << actual.size() << " is\n  " << got.substr(0, 120)
                   << "\nexpected\n  " << want.substr(0, 120);
    }
    return testing::AssertionSuccess();
}

// Makes `count` RemoveNotification calls with ids of `size` bytes, one after the other, and
// appends the lines they log to `lines`; fails at the first call that is not answered.
testing::AssertionResult remove_long_ids(BusClient& client, int count, std::size_t size,
                                         std::vector<std::string>& lines) {
    for (int i = 0; i < count; ++i) {
        const std::string id = long_id(i, size);
        if (!is_method_return(client.call(remove_notification_call(kApp, id)), ""))
            return testing::AssertionFailure() << "call " << i << " was not answered";
        lines.push_back(remove_text(id));
    }
    return testing::AssertionSuccess();
}

// What the reader got after the backlog overflowed: the online line, the first of `removes`
// (at least one), the dropped-lines line counting the rest, then `last`.
testing::AssertionResult lines_around_a_gap(const std::vector<std::string>& texts,
                                            const std::vector<std::string>& removes,
                                            const std::string& last) {
    if (texts.size() < 4 || texts.size() - 3 >= removes.size())
        return testing::AssertionFailure() << texts.size() << " lines: no gap";
    const std::size_t written = texts.size() - 3;
    std::vector<std::string> expected{kOnline};
    expected.insert(expected.end(), removes.begin(),
                    removes.begin() + static_cast<std::ptrdiff_t>(written));
    expected.push_back(kDroppedText + std::to_string(removes.size() - written));
    expected.push_back(last);
    return same_lines(texts, expected);
}

// A running service whose stdout reader stopped reading after the online line.
struct StalledReader {
    TestBus bus;
    BusClient client{bus.address()};
    ServiceProcess service{bus};
    ChildProcess& process = service.process();
    StalledReader() { process.pause_stdout_reader(); }
};

TEST(LogOutput, a_stalled_reader_holds_back_lines_but_not_calls) {
    constexpr int kCalls = 20;
    constexpr std::size_t kIdSize = 20'000;  // 400 KB of lines: several pipes full
    StalledReader stalled;
    BusClient& client = stalled.client;
    ChildProcess& process = stalled.process;

    std::vector<std::string> expected{kOnline};
    ASSERT_TRUE(remove_long_ids(client, kCalls, kIdSize, expected));
    EXPECT_TRUE(is_method_return(client.call(ping_call()), ""));
    // The description is shared with whoever started the service: it stays blocking.
    EXPECT_EQ(stdout_description_flags(process.pid()) & O_NONBLOCK, 0u);

    process.resume_stdout_reader();
    const std::string last = expected.back() + "\n";
    ASSERT_TRUE(process.wait_for_stdout([&](std::string_view text) { return text.ends_with(last); },
                                        deadline_after(), "the last call's line"));
    EXPECT_TRUE(same_lines(texts_of(process.stdout_text()), expected));

    expect_orderly_exit(process);
    expected.push_back(kShutdown);
    EXPECT_TRUE(same_lines(texts_of(process.stdout_text()), expected));
    EXPECT_EQ(process.stderr_text(), "");
}

TEST(LogOutput, interrupt_during_a_stall_ends_the_service) {
    constexpr int kCalls = 100;
    constexpr std::size_t kIdSize = 2'000;  // each line short enough to go into a pipe whole
    StalledReader stalled;
    BusClient& client = stalled.client;
    ChildProcess& process = stalled.process;

    std::vector<std::string> expected{kOnline};
    ASSERT_TRUE(remove_long_ids(client, kCalls, kIdSize, expected));
    expect_orderly_exit(process);

    // What the pipe held: the first lines, whole and in order; the rest was given up.
    process.resume_stdout_reader();
    const std::string out = process.stdout_text();
    EXPECT_TRUE(out.ends_with("\n"));
    const std::vector<std::string> texts = texts_of(out);
    ASSERT_GT(texts.size(), 1u);
    ASSERT_LT(texts.size(), expected.size());
    expected.resize(texts.size());
    EXPECT_TRUE(same_lines(texts, expected));
    EXPECT_EQ(process.stderr_text(), "");
}

TEST(LogOutput, a_full_backlog_drops_lines_and_then_says_how_many) {
    constexpr int kCalls = 30;
    constexpr std::size_t kIdSize = 100'000;  // 3 MB of lines: more than the backlog keeps
    StalledReader stalled;
    BusClient& client = stalled.client;
    ChildProcess& process = stalled.process;

    std::vector<std::string> removes;
    ASSERT_TRUE(remove_long_ids(client, kCalls, kIdSize, removes));
    EXPECT_TRUE(is_method_return(client.call(ping_call()), ""));

    process.resume_stdout_reader();
    ASSERT_TRUE(process.wait_for_stdout(kDroppedText.substr(1)));
    // A line logged after the gap follows the notice.
    ASSERT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "after")), ""));
    const std::string after = remove_text("after");
    ASSERT_TRUE(
        process.wait_for_stdout([&](std::string_view text) { return text.ends_with(after + "\n"); },
                                deadline_after(), "the line after the gap"));

    EXPECT_TRUE(lines_around_a_gap(texts_of(process.stdout_text()), removes, after));

    expect_orderly_exit(process);
    EXPECT_EQ(process.stderr_text(), "");
}

// True while the process waits in poll(2), as the log does for a reader at shutdown; the
// loop itself waits in epoll.
bool waits_in_poll(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// Waits until the service, interrupted, waits for its stdout reader before it exits.
testing::AssertionResult waits_for_its_reader(ChildProcess& process) {
    const Deadline deadline = deadline_after();
    while (!waits_in_poll(process.pid()) && Clock::now() < deadline) {
        if (process.wait_exit(std::min(deadline, deadline_after(std::chrono::milliseconds(5)))))
            return testing::AssertionFailure() << "the service exited without waiting";
    }
    if (waits_in_poll(process.pid())) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the service never waited for its reader";
}

// The connection, and with it the name, is released only after the shutdown line has been
// handed to the output and the wait for the reader is over.
TEST(LogOutput, the_name_stays_owned_while_the_shutdown_line_waits_for_the_reader) {
    constexpr int kCalls = 40;
    constexpr std::size_t kIdSize = 2'000;  // 80 KB of lines: more than the pipe holds
    StalledReader stalled;
    std::vector<std::string> expected{kOnline};
    ASSERT_TRUE(remove_long_ids(stalled.client, kCalls, kIdSize, expected));
    ChildProcess& process = stalled.process;
    process.send_signal(SIGINT);

    ASSERT_TRUE(waits_for_its_reader(process));
    EXPECT_TRUE(stalled.client.name_has_owner(kPortalBusName));

    process.resume_stdout_reader();
    EXPECT_EQ(process.wait_exit(), ExitStatus::exited(0));
    expected.push_back(kShutdown);
    EXPECT_TRUE(same_lines(texts_of(process.stdout_text()), expected));
    EXPECT_EQ(process.stderr_text(), "");
}

TEST(LogOutput, an_inherited_non_blocking_pipe_gets_whole_lines) {
    TestBus bus;
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    options.stdout_nonblocking = true;
    ChildProcess service(options);
    ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));

    // Longer than the pipe holds, so a write that does not wait takes only part of it.
    const std::string id = long_id(0, 1'000'000);
    ASSERT_TRUE(is_method_return(client.call(remove_notification_call(kApp, id)), ""));
    ASSERT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "short")), ""));
    const std::string last = remove_text("short") + "\n";
    ASSERT_TRUE(service.wait_for_stdout([&](std::string_view text) { return text.ends_with(last); },
                                        deadline_after(), "the short line"));
    EXPECT_TRUE(same_lines(texts_of(service.stdout_text()),
                           {kOnline, remove_text(id), remove_text("short")}));
    EXPECT_EQ(stdout_description_flags(service.pid()) & O_NONBLOCK, unsigned{O_NONBLOCK});

    expect_orderly_exit(service);
    EXPECT_EQ(service.stderr_text(), "");
}

// Resident memory of `pid` in bytes.
std::uint64_t resident_bytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size_pages = 0;
    std::uint64_t resident_pages = 0;
    statm >> size_pages >> resident_pages;
    return resident_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(LogOutput, the_memory_of_a_huge_line_is_given_back) {
    TestBus bus;
    BusClient client(bus.address());
    // AddressSanitizer keeps freed memory in quarantine, which would hide the return.
    std::string asan_options = clean_environment()["ASAN_OPTIONS"];
    asan_options += (asan_options.empty() ? "" : ":") + std::string("quarantine_size_mb=0");
    ChildOptions options = service_options(bus, {{"ASAN_OPTIONS", asan_options}});
    options.stdout_mode = StreamMode::DevNull;
    ChildProcess service(options);
    ASSERT_TRUE(client.wait_for_name(kPortalBusName));
    ASSERT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "warm-up")), ""));
    const std::uint64_t before = resident_bytes(service.pid());

    // Logged with each character as "\u{1}": a line five times as long. A sanitizer build
    // escapes a fifth of it in about the time the plain build takes for all of it.
#if defined(__SANITIZE_ADDRESS__)
    const std::string id(10'000'000, '\x01');
#else
    const std::string id(50'000'000, '\x01');
#endif
    ASSERT_TRUE(is_method_return(
        client.call(remove_notification_call(kApp, id), deadline_after(std::chrono::seconds(60))),
        ""));
    constexpr std::uint64_t kSlack = 32 << 20;
    const Deadline deadline = deadline_after();
    std::uint64_t after = resident_bytes(service.pid());
    for (; after > before + kSlack && Clock::now() < deadline;
         after = resident_bytes(service.pid()))
        poll(nullptr, 0, 1);
    EXPECT_LE(after, before + kSlack) << "resident before the call: " << (before >> 20) << " MiB";

    expect_orderly_exit(service);
    EXPECT_EQ(service.stderr_text(), "");
}

// The service is stopping while its backlog drops lines; the reader comes back at once.
TEST(LogOutput, the_shutdown_line_is_kept_when_the_backlog_is_full) {
    constexpr int kCalls = 30;
    constexpr std::size_t kIdSize = 100'000;  // 3 MB of lines: more than the backlog keeps
    StalledReader stalled;
    ChildProcess& process = stalled.process;
    std::vector<std::string> removes;
    ASSERT_TRUE(remove_long_ids(stalled.client, kCalls, kIdSize, removes));
    process.send_signal(SIGINT);
    // The shutdown line has been logged once the service waits for its reader.
    ASSERT_TRUE(waits_for_its_reader(process));
    process.resume_stdout_reader();
    EXPECT_EQ(process.wait_exit(), ExitStatus::exited(0));

    EXPECT_TRUE(lines_around_a_gap(texts_of(process.stdout_text()), removes, kShutdown));
    EXPECT_EQ(process.stderr_text(), "");
}

// A pipe made by the test, with both ends above the standard descriptors.
struct TestPipe {
    int read_end = -1;
    int write_end = -1;
    TestPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        read_end = fds[0];
        write_end = fds[1];
    }
    ~TestPipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    int release_read_end() { return std::exchange(read_end, -1); }
};

std::size_t line_count(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

TEST(LogOutput, a_second_writer_on_the_same_pipe_sees_no_cut_line) {
    constexpr int kCalls = 200;
    constexpr std::size_t kIdSize = 1'000;  // lines shorter than PIPE_BUF, 200 KB in all
    constexpr int kOtherLines = 3'000;
    TestPipe pipe;
    OutputCapture capture(pipe.release_read_end(), -1);
    capture.pause_stdout();
    TestBus bus;
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    options.stdout_mode = StreamMode::Given;
    options.stdout_fd = pipe.write_end;
    ChildProcess service(options);
    ASSERT_TRUE(client.wait_for_name(kPortalBusName));

    // Another process's lines, each written whole with one write.
    const auto other_line = [](int i) {
        std::string line = "other writer " + std::to_string(i) + " ";
        line.resize(120, '-');
        return line;
    };
    std::thread other([&] {
        for (int i = 0; i < kOtherLines; ++i) {
            const std::string line = other_line(i) + "\n";
            if (write(pipe.write_end, line.data(), line.size()) != ssize_t(line.size())) return;
        }
    });
    std::vector<std::string> expected{kOnline};
    const testing::AssertionResult answered = remove_long_ids(client, kCalls, kIdSize, expected);
    capture.resume_stdout();
    other.join();
    ASSERT_TRUE(answered);

    const std::size_t all = expected.size() + kOtherLines;
    ASSERT_TRUE(capture.wait_until(
        OutputStream::Stdout, [&](std::string_view text) { return line_count(text) >= all; },
        deadline_after()))
        << line_count(capture.text(OutputStream::Stdout)) << " of " << all << " lines";
    std::vector<std::string> ours;
    int next_other = 0;
    std::size_t cut = 0;
    for (const std::string& line : lines_of(capture.text(OutputStream::Stdout))) {
        if (line.starts_with("other writer ") && line == other_line(next_other)) {
            ++next_other;
        } else if (const auto text = after_timestamp(line)) {
            ours.push_back(*text);
        } else {
            ++cut;
        }
    }
    EXPECT_EQ(cut, 0u);
    EXPECT_EQ(next_other, kOtherLines);
    EXPECT_TRUE(same_lines(ours, expected));

    expect_orderly_exit(service);
    EXPECT_EQ(service.stderr_text(), "");
}

TEST(LogOutput, a_line_longer_than_the_backlog_is_dropped_and_counted) {
    TestBus bus;
    BusClient client(bus.address());
    // Freed memory goes back at once: no sanitizer quarantine, and no malloc threshold that
    // grows with the largest block freed (which would keep a freed line in the heap).
    std::string asan_options = clean_environment()["ASAN_OPTIONS"];
    asan_options += (asan_options.empty() ? "" : ":") + std::string("quarantine_size_mb=0");
    ServiceProcess started(bus, {{"ASAN_OPTIONS", asan_options},
                                 {"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072"}});
    ChildProcess& process = started.process();
    process.pause_stdout_reader();
    ASSERT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "warm-up")), ""));
    const std::uint64_t before = resident_bytes(process.pid());

    const std::string id = long_id(0, 20'000'000);
    ASSERT_TRUE(is_method_return(
        client.call(remove_notification_call(kApp, id), deadline_after(std::chrono::seconds(60))),
        ""));
    EXPECT_TRUE(is_method_return(client.call(ping_call()), ""));
    // The backlog's bound and the room kept for the last lines, plus what one call may leave.
    constexpr std::uint64_t kBound = (1 << 20) + (4 << 10);
    constexpr std::uint64_t kMargin = 8 << 20;
    const std::uint64_t after = resident_bytes(process.pid());
    EXPECT_LE(after, before + kBound + kMargin) << "resident before the call: " << (before >> 20)
                                                << " MiB, after: " << (after >> 20) << " MiB";

    process.resume_stdout_reader();
    const std::string dropped = kDroppedText + "1\n";
    ASSERT_TRUE(
        process.wait_for_stdout([&](std::string_view text) { return text.ends_with(dropped); },
                                deadline_after(), "the dropped-lines line"));
    EXPECT_TRUE(same_lines(texts_of(process.stdout_text()),
                           {kOnline, remove_text("warm-up"), kDroppedText + "1"}));
    expect_orderly_exit(process);
    EXPECT_EQ(process.stderr_text(), "");
}

// The pipe belongs to another user and the service may not override file permissions, so it
// cannot reopen its standard output through /proc; the inherited description blocks.
TEST(LogOutput, a_pipe_that_cannot_be_reopened_never_blocks_the_loop) {
    constexpr int kCalls = 100;
    constexpr std::size_t kIdSize = 2'000;  // 200 KB of lines: more than the pipe holds
    constexpr uid_t kOtherUser = 65534;
    TestPipe pipe;
    ASSERT_EQ(fchown(pipe.write_end, kOtherUser, kOtherUser), 0) << strerror(errno);
    OutputCapture capture(pipe.release_read_end(), -1);
    capture.pause_stdout();
    TestBus bus;
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    options.argv.insert(options.argv.begin(),
                        {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
    options.stdout_mode = StreamMode::Given;
    options.stdout_fd = pipe.write_end;
    ChildProcess service(options);
    ASSERT_TRUE(client.wait_for_name(kPortalBusName)) << service.stderr_text();

    std::vector<std::string> expected{kOnline};
    ASSERT_TRUE(remove_long_ids(client, kCalls, kIdSize, expected));
    EXPECT_TRUE(is_method_return(client.call(ping_call()), ""));
    capture.resume_stdout();
    const std::string last = expected.back() + "\n";
    ASSERT_TRUE(capture.wait_until(
        OutputStream::Stdout, [&](std::string_view text) { return text.ends_with(last); },
        deadline_after()));
    EXPECT_TRUE(same_lines(texts_of(capture.text(OutputStream::Stdout)), expected));

    // Stalled again, with the writer waiting in a write that does not return: SIGINT still ends
    // the service.
    capture.pause_stdout();
    ASSERT_TRUE(remove_long_ids(client, kCalls, kIdSize, expected));
    expect_orderly_exit(service);
    EXPECT_EQ(service.stderr_text(), "");
}

// A private tmpfs of 64 KiB holds the service's standard output; the test fills it through the
// service's view of the file system (/proc/PID/root).
TEST(LogOutput, a_line_cut_by_a_full_disk_is_ended_before_the_next) {
    std::string dir = testing::TempDir() + "pellarin-full-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr) << strerror(errno);
    TestBus bus;
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    options.argv = {"unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "--",
                    "sh",
                    "-c",
                    R"(mount -t tmpfs -o size=64k tmpfs "$1" && exec "$2" >"$1/log")",
                    "sh",
                    dir,
                    service_binary_path()};
    ChildProcess service(options);
    ASSERT_TRUE(client.wait_for_name(kPortalBusName)) << service.stderr_text();
    const std::string root = "/proc/" + std::to_string(service.pid()) + "/root" + dir;
    const auto log_text = [&] {
        std::ifstream in(root + "/log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto wait_for_log = [&](const std::string& ending) {
        const Deadline deadline = deadline_after();
        while (!log_text().ends_with(ending) && Clock::now() < deadline) poll(nullptr, 0, 1);
        return log_text().ends_with(ending);
    };
    ASSERT_TRUE(wait_for_log(kOnline + "\n")) << log_text();

    // Fill what is left; the log file keeps the free rest of its last page.
    {
        const int filler = open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0) << strerror(errno);
        const std::string block(4096, 'f');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(filler);
    }
    const std::string id = long_id(0, 10'000);  // more than the page's rest
    ASSERT_TRUE(is_method_return(client.call(remove_notification_call(kApp, id)), ""));
    ASSERT_TRUE(service.wait_for_stderr(
        "pellarin: failed to write log line to standard output: No space left on device\n"));
    ASSERT_EQ(truncate((root + "/filler").c_str(), 0), 0) << strerror(errno);

    ASSERT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "after")), ""));
    ASSERT_TRUE(wait_for_log(remove_text("after") + "\n")) << log_text();
    const std::vector<std::string> texts = texts_of(log_text());
    ASSERT_EQ(texts.size(), 3u) << log_text();
    EXPECT_EQ(texts[0], kOnline);
    // The cut line: a start of the long line, ended by a line feed of its own.
    EXPECT_LT(texts[1].size(), remove_text(id).size());
    EXPECT_TRUE(remove_text(id).starts_with(texts[1])) << texts[1].substr(0, 120);
    EXPECT_EQ(texts[2], remove_text("after"));

    expect_orderly_exit(service);
    rmdir(dir.c_str());
}

// Whether this kernel lets a blocking pipe be written with RWF_NOWAIT (Linux 6.4 and later).
bool pipes_take_rwf_nowait() {
    // Through the service's own wrapper: a build without the extension has none either.
    TestPipe probe;
    return os::write_nowait(probe.write_end, "x") == 1;
}

// `batches` rounds of `per_batch` concurrent Removes, each of them answered with success.
void expect_removes_answered(BusClient& client, int batches, int per_batch) {
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<MethodCall> calls;
        for (int i = 0; i < per_batch; ++i)
            calls.push_back(remove_notification_call(kApp, "n" + std::to_string(i)));
        const std::vector<Arrival> replies = client.call_concurrently(calls);
        ASSERT_EQ(replies.size(), calls.size()) << "batch " << batch;
        for (const Arrival& reply : replies) ASSERT_TRUE(is_method_return(reply.result, ""));
    }
}

// Standard error is a blocking pipe of another user's that the service cannot reopen without
// blocking, and nobody reads it: each notice is one write that never waits, where the C library
// and the kernel have one, and none at all where they do not. Either way the calls go on.
TEST(LogOutput, notices_on_a_stderr_pipe_that_cannot_be_reopened_never_block) {
    constexpr int kBatches = 12;
    constexpr int kCallsPerBatch = 256;  // 3 072 notices: several pipes full
    constexpr uid_t kOtherUser = 65534;
    const bool nowait = pipes_take_rwf_nowait();
    TestPipe unread;
    ASSERT_EQ(fchown(unread.write_end, kOtherUser, kOtherUser), 0) << strerror(errno);
    TestBus bus;
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    options.argv.insert(options.argv.begin(),
                        {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
    options.stderr_mode = StreamMode::Given;
    options.stderr_fd = unread.write_end;
    ChildProcess service(options);
    close(std::exchange(unread.write_end, -1));
    ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));
    service.close_stdout_reader();

    expect_removes_answered(client, kBatches, kCallsPerBatch);
    if (HasFatalFailure()) return;
    service.send_signal(SIGINT);
    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(0));

    OutputCapture capture(-1, unread.release_read_end());
    // The service was the last writer: its end ends the stream.
    capture.wait_until(
        OutputStream::Stderr, [](std::string_view) { return false; }, deadline_after());
    ASSERT_TRUE(capture.ended(OutputStream::Stderr));
    const std::string notices = capture.text(OutputStream::Stderr);
    if (!nowait) {
        EXPECT_EQ(notices, "");
        return;
    }
    // As much as the pipe took, in whole notices; the rest was dropped.
    const std::vector<std::string> lines = lines_of(notices);
    EXPECT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), static_cast<std::size_t>(kBatches * kCallsPerBatch));
    EXPECT_TRUE(notices.ends_with("\n"));
    for (const std::string& line : lines) {
        ASSERT_EQ(line, "pellarin: failed to write log line to standard output: Broken pipe");
    }
}

TEST(LogOutput, notices_that_stderr_cannot_take_are_dropped) {
    constexpr int kBatches = 12;
    constexpr int kCallsPerBatch = 256;  // 3 072 notices of 85 bytes: several pipes full
    TestPipe unread;
    TestBus bus;
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    options.stderr_mode = StreamMode::Given;
    options.stderr_fd = unread.write_end;
    ChildProcess service(options);
    ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));
    service.close_stdout_reader();

    expect_removes_answered(client, kBatches, kCallsPerBatch);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(is_method_return(client.call(ping_call()), ""));
    expect_orderly_exit(service);
}

// The service's options with standard output on the test's `fd`.
ChildOptions writing_to(ChildOptions options, int fd) {
    options.stdout_mode = StreamMode::Given;
    options.stdout_fd = fd;
    return options;
}

// The bytes waiting in a pipe.
int bytes_in_pipe(int read_end) {
    int count = 0;
    return ioctl(read_end, FIONREAD, &count) == 0 ? count : -1;
}

// Everything the pipe holds until its last writer has gone, read without waiting past the
// deadline.
std::string read_until_end(int read_end, Deadline deadline) {
    std::string text;
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd readable{read_end, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = read(read_end, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Standard output is a 4 KiB pipe that nobody drains, with 16 bytes left: the shutdown line gets
// its second to go out, and the name stays owned while it waits.
TEST(LogOutput, the_shutdown_line_waits_for_a_full_pipe) {
    constexpr int kPipeSize = 4096;
    constexpr int kLeft = 16;
    TestPipe pipe;
    ASSERT_EQ(fcntl(pipe.write_end, F_SETPIPE_SZ, kPipeSize), kPipeSize) << strerror(errno);
    TestBus bus;
    BusClient client(bus.address());
    ChildProcess service(writing_to(service_options(bus), pipe.write_end));
    ASSERT_TRUE(client.wait_for_name(kPortalBusName)) << service.stderr_text();
    // The online line, in one write.
    pollfd readable{pipe.read_end, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 20'000), 1);
    const int online = bytes_in_pipe(pipe.read_end);
    ASSERT_GT(online, 0);

    // Filled through a non-blocking description of the test's own: the service's stays as it is.
    const int filler_fd = open(("/proc/self/fd/" + std::to_string(pipe.write_end)).c_str(),
                               O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler_fd, 0) << strerror(errno);
    std::string filler(static_cast<std::size_t>(kPipeSize - kLeft - online - 1), 'f');
    filler += '\n';
    EXPECT_EQ(write(filler_fd, filler.data(), filler.size()), ssize_t(filler.size()));
    close(filler_fd);
    close(std::exchange(pipe.write_end, -1));

    service.send_signal(SIGINT);
    ASSERT_TRUE(waits_for_its_reader(service));
    EXPECT_TRUE(client.name_has_owner(kPortalBusName));
    const std::string out = read_until_end(pipe.read_end, deadline_after());
    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(0));
    const std::vector<std::string> texts = texts_of(out);
    ASSERT_EQ(texts.size(), 3u) << out;
    EXPECT_EQ(texts[0], kOnline);
    EXPECT_EQ(texts[2], kShutdown);
    EXPECT_EQ(service.stderr_text(), "");
}

const std::string kNoWriterThread =
    " WARN xdg_desktop_portal_pellarin: no log writer thread could be started: standard output "
    R"(is written only when it takes a line without blocking error="Resource temporarily )"
    R"(unavailable")";

// The service runs as another user, so it can neither reopen the test's pipe nor start a thread:
// at RLIMIT_NPROC 1 its one process is all that user may have. Nobody reads the pipe.
TEST(LogOutput, without_a_writer_thread_a_pipe_that_cannot_be_reopened_never_blocks_the_loop) {
    constexpr int kCalls = 100;
    constexpr std::size_t kIdSize = 2'000;  // 200 KB of lines: more than the pipe holds
    TestPipe pipe;
    // Another user reaches the socket, and the bus lets it connect.
    TestBus bus(deadline_after(), R"(<allow user="*"/>)");
    std::filesystem::permissions(bus.directory(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    BusClient client(bus.address());
    // Without the sanitizer's leak check, which needs a thread of its own at exit.
    std::string asan_options = clean_environment()["ASAN_OPTIONS"];
    asan_options += (asan_options.empty() ? "" : ":") + std::string("detect_leaks=0");
    ChildOptions options =
        writing_to(service_options(bus, {{"ASAN_OPTIONS", asan_options}}), pipe.write_end);
    options.argv.insert(options.argv.begin(),
                        {"prlimit", "--nproc=1", "--", "setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups", "--"});
    ChildProcess service(options);
    ASSERT_TRUE(client.wait_for_name(kPortalBusName)) << service.stderr_text();
    close(std::exchange(pipe.write_end, -1));

    std::vector<std::string> expected{kNoWriterThread, kOnline};
    ASSERT_TRUE(remove_long_ids(client, kCalls, kIdSize, expected));
    EXPECT_TRUE(is_method_return(client.call(ping_call()), ""));
    service.send_signal(SIGINT);
    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(0));

    // What the pipe took: the lines in order, without a cut one; the rest waited and was given
    // up at exit. A kernel without RWF_NOWAIT for pipes has nothing that never blocks: every
    // line is dropped.
    const std::vector<std::string> texts =
        texts_of(read_until_end(pipe.read_end, deadline_after()));
    if (!pipes_take_rwf_nowait()) {
        EXPECT_TRUE(texts.empty()) << texts.front();
        return;
    }
    ASSERT_GT(texts.size(), 2u);
    ASSERT_LT(texts.size(), expected.size());
    expected.resize(texts.size());
    EXPECT_TRUE(same_lines(texts, expected));
}

}  // namespace
}  // namespace pellarin::test
