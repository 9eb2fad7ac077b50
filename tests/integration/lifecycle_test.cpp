// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Start-up, name ownership, shutdown and the failure report of the real service binary, each
// test on a private bus of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/errno_text.hpp"
#include "os/stack_frames.hpp"
#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/portal_calls.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

namespace fs = std::filesystem;

// Runs the real service binary on private buses or on hand-made sockets, and checks what it prints
// and how it ends. The checks cover the online line in UTC, name ownership and replacement,
// signals during start-up and while online, exact failure reports, the optional backtrace, how the
// bus address is found, argument and descriptor handling, and staying alive after the bus or the
// log reader is gone. Log output is matched whole by regexes built from kTimestamp and the fixed
// log texts. Reports are split with lines_of and cause_lines. These first three constants are
// D-Bus RequestName flags and the last two are its reply codes.
constexpr std::uint32_t kAllowReplacement = 1;
constexpr std::uint32_t kReplaceExisting = 2;
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kReplyPrimaryOwner = 1;
constexpr std::uint32_t kReplyExists = 3;

// Six fractional digits and a trailing Z, so only a UTC stamp with microseconds matches.
const std::string kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
// The leading space, together with the " " joined after each timestamp, gives the two spaces that
// the logger puts before INFO. Dots are escaped so they match only themselves.
const std::string kOnlineText =
    R"( INFO xdg_desktop_portal_pellarin: xdg-desktop-portal-pellarin online )"
    R"(name="org\.freedesktop\.impl\.portal\.desktop\.pellarin" )"
    R"(path="/org/freedesktop/portal/desktop"\n)";
const std::string kShutdownText =
    R"( INFO xdg_desktop_portal_pellarin: shutdown signal received, exiting cleanly\n)";

// Group 1 captures the timestamp for utc_seconds. The anchors require stdout to be exactly this
// one line.
const std::regex kOnlineLinePattern("^(" + kTimestamp + ") " + kOnlineText + "$");
// The online line followed directly by the shutdown line, with nothing before, between or after
// them.
const std::regex kOnlineThenShutdownPattern("^" + kTimestamp + " " + kOnlineText + kTimestamp +
                                            " " + kShutdownText + "$");

// The whole stderr expected when another client already holds the name.
const char* const kNameTakenReport =
    "Error: claim bus name + start serving\n"
    "\n"
    "Caused by:\n"
    "    name already taken on the bus\n";

// The text up to and including the first line feed, or nothing while there is none.
std::optional<std::string> first_line(std::string_view text) {
    // For "a\nb" this returns "a\n", and for "abc" it returns nullopt.
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(0, end + 1));
}

// Predicate for wait_for_stdout: true once at least one whole line has arrived.
bool has_complete_line(std::string_view text) {
    return first_line(text).has_value();
}

// getline drops each line feed, and a final line feed adds no empty element, so "a\n\nb\n" gives
// {"a", "", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Seconds since the epoch of a "YYYY-MM-DDTHH:MM:SS" prefix read as UTC.
std::time_t utc_seconds(const std::string& timestamp) {
    // Zero-initialised so tm_isdst is 0. If parsing fails, the fields stay near zero and the
    // result lands far from now, which fails the 120-second check.
    std::tm parts{};
    std::istringstream in(timestamp);
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    // timegm reads the fields as UTC whatever TZ says. The fraction and the Z are left unread.
    return timegm(&parts);
}

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp rewrites the XXXXXX in this buffer in place, which is why pattern is copied into
        // path_ only afterwards.
        std::string pattern = (fs::temp_directory_path() / "pellarin-life-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~ScratchDir() {
        // Uses the error_code overload so the destructor never throws.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A unix socket at `path` that speaks no D-Bus: with `listening` it accepts connections and
// then says nothing (a bus that never answers the greeting); without, connects are refused.
class SilentSocket {
public:
    // The socket file is created by bind and is left for ScratchDir to remove. Without listen,
    // connects to it fail with ECONNREFUSED.
    SilentSocket(fs::path path, bool listening) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address was zeroed, and at most size-1 bytes are copied, so sun_path stays terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
            throw std::system_error(errno, std::generic_category(), "bind " + path_.string());
        if (listening && listen(fd_, 4) < 0)
            throw std::system_error(errno, std::generic_category(), "listen");
    }
    ~SilentSocket() {
        for (int fd : accepted_) close(fd);
        close(fd_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    std::string address() const { return "unix:path=" + path_.string(); }

    // Accepts the next connection and keeps it open; false at the deadline.
    bool accept_connection(Deadline deadline) {
        for (;;) {
            pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
            // The timeout comes from the deadline. EINTR restarts the wait, while a timeout (0) or
            // another error gives false.
            const int n = poll(&ready, 1, poll_timeout_ms(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return false;
            // Kept open so the peer sees no end of stream and goes on waiting for an answer to its
            // greeting.
            accepted_.push_back(connection);
            return true;
        }
    }

    // Hangs up on every accepted connection.
    void hang_up() {
        // Closing lets the peer read end of stream in the middle of its greeting.
        for (int fd : accepted_) close(fd);
        accepted_.clear();
    }

private:
    fs::path path_;
    int fd_ = -1;
    // Descriptors owned by this object, closed in hang_up or in the destructor.
    std::vector<int> accepted_;
};

// /proc offers no change notification, so these states are re-read every millisecond until
// they hold or the deadline passes.
bool wait_until(const std::function<bool()>& condition, Deadline deadline) {
    for (;;) {
        // The condition is checked before the deadline, so a state that already holds returns at
        // once, even with a deadline in the past.
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        // poll with no descriptors serves as a 1 ms sleep.
        poll(nullptr, 0, 1);
    }
}

std::size_t open_socket_count(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    // Once the process has gone, the directory cannot be opened and the count is 0. This is why
    // the callers also check whether it has exited.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(it->path(), unreadable);
        // Entries that vanish or cannot be read while listed are skipped.
        if (!unreadable && target.string().starts_with("socket:")) ++count;
    }
    return count;
}

// Where the process sleeps in the kernel: "do_epoll_wait" (or "ep_poll") while it waits in
// its event loop.
std::string wait_channel(pid_t pid) {
    // Empty when the file cannot be read, for example after the process has ended.
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string text;
    std::getline(in, text);
    return text;
}

bool waits_in_epoll(pid_t pid) {
    const std::string channel = wait_channel(pid);
    // Either spelling counts, so the check holds for both names the kernel may report.
    return channel.find("epoll") != std::string::npos ||
           channel.find("ep_poll") != std::string::npos;
}

// The lines of a failure report after "Caused by:", up to the first empty line.
std::vector<std::string> cause_lines(const std::string& report) {
    std::vector<std::string> causes;
    bool in_causes = false;
    for (const std::string& line : lines_of(report)) {
        // For "Error: x\n\nCaused by:\n    a\n    b\n\nStack backtrace:" this gives {"    a", "
        // b"}. The heading itself is skipped because the flag is set only after the push.
        if (in_causes && line.empty()) break;
        if (in_causes) causes.push_back(line);
        if (line == "Caused by:") in_causes = true;
    }
    return causes;
}

using os::errno_text;

// The service's options with `address` as its session bus, for buses that are not a TestBus.
ChildOptions options_for_address(const std::string& address) {
    // Built without service_options, so these buses need not be a TestBus.
    ChildOptions options;
    options.argv = {service_binary_path()};
    options.env["DBUS_SESSION_BUS_ADDRESS"] = address;
    // Follows the NO_COLOR convention so log lines carry no colour codes.
    options.env["NO_COLOR"] = "1";
    return options;
}

TEST(ServiceStartup, logs_the_online_line_in_utc_once_the_name_is_owned) {
    TestBus bus;
    BusClient client(bus.address());
    // Far from UTC, so a local-time timestamp would be hours off.
    ChildProcess service(service_options(bus, {{"TZ", "Asia/Kathmandu"}}));

    ASSERT_TRUE(service.wait_for_stdout(has_complete_line, deadline_after(), "a complete line"));
    // Taken after the line has appeared, so the logged stamp should be no later than this, within
    // clock granularity.
    const std::time_t now = std::time(nullptr);
    const std::string line = *first_line(service.stdout_text());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kOnlineLinePattern)) << line;
    // Kathmandu is 5 h 45 min ahead of UTC, so a local stamp would be 20700 s off, far outside the
    // 120 s allowed.
    EXPECT_LE(std::abs(utc_seconds(match[1].str()) - now), 120) << line;

    // The name was claimed before the line was written.
    EXPECT_EQ(client.connection_unix_pid(kPortalBusName),
              static_cast<std::uint32_t>(service.pid()));
    // Nobody takes it over: the service did not allow replacement.
    EXPECT_EQ(client.request_name(kPortalBusName, kReplaceExisting | kDoNotQueue), kReplyExists);
    EXPECT_EQ(client.connection_unix_pid(kPortalBusName),
              static_cast<std::uint32_t>(service.pid()));
    EXPECT_EQ(service.stderr_text(), "");
}

struct SignalWhileOnline {
    std::string name;
    int signal;
    ExitStatus status;
    // Whether stdout must end with the shutdown line after the online line.
    bool shutdown_line;
};

// Makes gtest print a row by its name instead of by its bytes.
void PrintTo(const SignalWhileOnline& row, std::ostream* out) {
    *out << row.name;
}

class SignalWhileOnlineTest : public testing::TestWithParam<SignalWhileOnline> {};

TEST_P(SignalWhileOnlineTest, ends_the_service_as_the_signal_demands) {
    const SignalWhileOnline& row = GetParam();
    TestBus bus;
    // Connected before the service starts, so it can watch the name disappear.
    BusClient watcher(bus.address());
    ServiceProcess service(bus);
    ChildProcess& process = service.process();

    process.send_signal(row.signal);
    EXPECT_EQ(process.wait_exit(), row.status);
    const std::string out = process.stdout_text();
    if (row.shutdown_line) {
        EXPECT_TRUE(std::regex_match(out, kOnlineThenShutdownPattern)) << out;
    } else {
        EXPECT_TRUE(std::regex_match(out, kOnlineLinePattern)) << out;
    }
    EXPECT_EQ(process.stderr_text(), "");
    // The name must leave the bus whichever way the process ended.
    EXPECT_TRUE(watcher.wait_for_name_gone(kPortalBusName));
}

// Only SIGINT gives a clean exit with status 0 and a shutdown line. SIGTERM and SIGHUP end the
// process by the signal itself.
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalWhileOnlineTest,
    testing::Values(SignalWhileOnline{"interrupt_logs_shutdown_and_exits_0", SIGINT,
                                      ExitStatus::exited(0), true},
                    SignalWhileOnline{"terminate_kills_without_shutdown_line", SIGTERM,
                                      ExitStatus::killed_by(SIGTERM), false},
                    SignalWhileOnline{"hangup_kills_without_shutdown_line", SIGHUP,
                                      ExitStatus::killed_by(SIGHUP), false}),
    [](const testing::TestParamInfo<SignalWhileOnline>& row) { return row.param.name; });

class SignalWhileStartingTest : public testing::TestWithParam<int> {};

// The bus accepts the connection and never answers the greeting, so the service is held in
// start-up for as long as the test likes.
TEST_P(SignalWhileStartingTest, kills_the_service_without_any_log_line) {
    const int signal = GetParam();
    ScratchDir scratch;
    SilentSocket silent_bus(scratch.path() / "bus", true);
    // The service connects to the silent socket and never gets past the greeting.
    ChildProcess service(options_for_address(silent_bus.address()));

    // Waiting for the accepted connection makes sure the signal arrives while the service is
    // connecting, not before it has started.
    ASSERT_TRUE(silent_bus.accept_connection(deadline_after()));
    service.send_signal(signal);
    // Even SIGINT ends the process by the signal here, unlike when the service is online.
    EXPECT_EQ(service.wait_exit(), ExitStatus::killed_by(signal));
    EXPECT_EQ(service.stdout_text(), "");
    EXPECT_EQ(service.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileStartingTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& row) {
                             // Only SIGINT and SIGTERM are instantiated, so anything that is not
                             // SIGINT is labelled TERM.
                             return std::string(row.param == SIGINT ? "INT" : "TERM");
                         });

// The parameter is the flag set with which the holder asks for the name.
class NameHeldWithoutReplacementTest : public testing::TestWithParam<std::uint32_t> {};

TEST_P(NameHeldWithoutReplacementTest, fails_with_the_name_taken_report_and_status_1) {
    TestBus bus;
    BusClient holder(bus.address());
    ASSERT_EQ(holder.request_name(kPortalBusName, GetParam()), kReplyPrimaryOwner);
    ChildProcess service(service_options(bus));

    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(1));
    EXPECT_EQ(service.stderr_text(), kNameTakenReport);
    EXPECT_EQ(service.stdout_text(), "");
    // The failed start-up must leave the name with its holder.
    EXPECT_EQ(holder.get_name_owner(kPortalBusName), holder.unique_name());
}

// Held plainly, and held with the request not to be queued behind another owner.
INSTANTIATE_TEST_SUITE_P(HolderFlags, NameHeldWithoutReplacementTest,
                         testing::Values(0u, kDoNotQueue),
                         [](const testing::TestParamInfo<std::uint32_t>& row) {
                             return "flags_" + std::to_string(row.param);
                         });

TEST(ServiceStartup, takes_over_a_name_whose_owner_allows_replacement) {
    TestBus bus;
    BusClient holder(bus.address());
    // Only kAllowReplacement is set, so a request with replacement may take the name over.
    ASSERT_EQ(holder.request_name(kPortalBusName, kAllowReplacement), kReplyPrimaryOwner);

    ServiceProcess service(bus);
    EXPECT_TRUE(std::regex_match(service.process().stdout_text(), kOnlineLinePattern))
        << service.process().stdout_text();
    EXPECT_EQ(holder.connection_unix_pid(kPortalBusName),
              static_cast<std::uint32_t>(service.process().pid()));
    // A method return from the name shows that the service, not the old holder, now answers calls.
    EXPECT_TRUE(
        is_method_return(holder.call(remove_notification_call("org.example.App", "1")), ""));
}

// A failed start-up writes the report and nothing else.
void expect_failure_report(ChildProcess& service, std::string_view context) {
    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(1));
    const std::string report = service.stderr_text();
    EXPECT_TRUE(report.starts_with("Error: " + std::string(context) + "\n\nCaused by:\n"))
        << report;
    EXPECT_TRUE(report.ends_with("\n")) << report;
    const std::vector<std::string> causes = cause_lines(report);
    EXPECT_FALSE(causes.empty()) << report;
    for (const std::string& cause : causes) EXPECT_TRUE(cause.starts_with("    ")) << report;
    EXPECT_EQ(service.stdout_text(), "");
}

struct MalformedAddress {
    std::string name;
    std::string address;
};

void PrintTo(const MalformedAddress& row, std::ostream* out) {
    *out << row.name;
}

class MalformedAddressTest : public testing::TestWithParam<MalformedAddress> {};

TEST_P(MalformedAddressTest, fails_to_open_the_session_bus) {
    ChildProcess service(options_for_address(GetParam().address));
    expect_failure_report(service, "open session bus");
}

// No transport prefix, an empty string, a key without '=', and a percent escape without hex
// digits.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MalformedAddressTest,
    testing::Values(MalformedAddress{"no_transport", "not-an-address"},
                    MalformedAddress{"empty", ""},
                    MalformedAddress{"key_without_value", "unix:path"},
                    MalformedAddress{"bad_percent_escape", "unix:path=/tmp/%zz"}),
    [](const testing::TestParamInfo<MalformedAddress>& row) { return row.param.name; });

// Each transport's keys are checked before any connection is tried; the report says which.
TEST(MalformedAddressReport, names_the_address_and_what_is_wrong_with_it) {
    // Each address is well formed in syntax but breaks a rule about its transport's keys, so the
    // report has exactly one cause line naming the address and the problem.
    const struct {
        const char* address;
        const char* problem;
    } cases[] = {
        {"unix:", "the unix transport needs 'path' or 'abstract'"},
        {"unix:path=/tmp/a,abstract=b", "the keys 'path' and 'abstract' exclude each other"},
        {"unix:tmpdir=/tmp",
         "the key 'tmpdir' is for listening; connecting needs 'path' or "
         "'abstract'"},
        {"tcp:host=localhost", "the tcp transport needs 'port'"},
    };
    for (const auto& c : cases) {
        // A fresh process for each case. It is destroyed at the end of the iteration.
        ChildProcess service(options_for_address(c.address));
        EXPECT_EQ(service.wait_exit(), ExitStatus::exited(1)) << c.address;
        EXPECT_EQ(service.stderr_text(),
                  "Error: open session bus\n\nCaused by:\n    malformed bus "
                  "address '" +
                      std::string(c.address) + "': " + c.problem + "\n");
        EXPECT_EQ(service.stdout_text(), "") << c.address;
    }
}

// The runtime directory goes into the address as an escaped value, so the service reaches
// <dir>/bus whatever the directory is called.
TEST(ServiceStartup, reaches_the_bus_in_a_runtime_dir_of_any_name) {
    TestBus bus;
    ScratchDir scratch;
    BusClient client(bus.address());
    // Comma, semicolon, percent, equals sign and space have meaning in or must be escaped in a
    // D-Bus address, and the last name holds non-ASCII UTF-8 bytes.
    for (const char* name : {"a,b", "a;b", "a%41b", "a=b", "a b", "caf\xC3\xA9"}) {
        SCOPED_TRACE(name);
        const fs::path dir = scratch.path() / name;
        fs::create_directory(dir);
        // A symlink to the test bus's socket, so each oddly named directory leads to the same bus.
        fs::create_symlink(bus.directory() / "bus", dir / "bus");
        ChildOptions options = service_options(bus);
        // Without an address, the service must build one from XDG_RUNTIME_DIR.
        options.unset_env.push_back("DBUS_SESSION_BUS_ADDRESS");
        options.env["XDG_RUNTIME_DIR"] = dir.string();
        ChildProcess service(options);

        ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));
        EXPECT_EQ(client.connection_unix_pid(kPortalBusName),
                  static_cast<std::uint32_t>(service.pid()));
        // Stops this service before the next name is tried.
        expect_orderly_exit(service);
    }
}

TEST(ServiceStartup, fails_to_claim_the_name_when_nothing_listens) {
    ScratchDir scratch;
    ChildProcess service(
        options_for_address("unix:path=" + (scratch.path() / "nonexistent").string()));
    expect_failure_report(service, "claim bus name + start serving");
    // No socket file exists at the path, so the connect fails with the text errno_text gives for
    // ENOENT.
    EXPECT_NE(service.stderr_text().find(errno_text(ENOENT)), std::string::npos);
}

TEST(ServiceStartup, fails_to_claim_the_name_when_the_socket_refuses_connections) {
    ScratchDir scratch;
    // Bound but not listening, so the connect is refused.
    SilentSocket refusing(scratch.path() / "bus", false);
    ChildProcess service(options_for_address(refusing.address()));
    expect_failure_report(service, "claim bus name + start serving");
    EXPECT_NE(service.stderr_text().find(errno_text(ECONNREFUSED)), std::string::npos);
}

TEST(ServiceStartup, fails_to_claim_the_name_when_the_bus_hangs_up_during_the_greeting) {
    ScratchDir scratch;
    SilentSocket silent_bus(scratch.path() / "bus", true);
    ChildProcess service(options_for_address(silent_bus.address()));
    // The service gets connected, and the hang-up comes before any answer to its greeting.
    ASSERT_TRUE(silent_bus.accept_connection(deadline_after()));
    silent_bus.hang_up();
    expect_failure_report(service, "claim bus name + start serving");
}

class BacktraceSwitchTest : public testing::TestWithParam<bool> {};

TEST_P(BacktraceSwitchTest, adds_a_stack_backtrace_to_the_report_only_when_set) {
    const bool requested = GetParam();
    ChildOptions options = options_for_address("not-an-address");
    // The variable is set only for the requested case, and is absent otherwise.
    if (requested) options.env["PELLARIN_BACKTRACE"] = "1";
    ChildProcess service(options);

    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(1));
    const std::string report = service.stderr_text();
    EXPECT_TRUE(report.starts_with("Error: open session bus\n\nCaused by:\n")) << report;
    const auto backtrace = report.find("\n\nStack backtrace:\n");
    // Without the switch, the report must not mention a backtrace anywhere.
    if (!requested) {
        EXPECT_EQ(report.find("Stack backtrace:"), std::string::npos) << report;
        return;
    }
    ASSERT_NE(backtrace, std::string::npos) << report;
    // The frames follow the heading, and the cause lines stay in front of it; a build that
    // cannot walk the stack says so.
    EXPECT_GT(report.size(), backtrace + std::strlen("\n\nStack backtrace:\n")) << report;
    EXPECT_EQ(report.ends_with("\n\nStack backtrace:\nbacktrace unavailable\n"),
              !os::can_walk_stack())
        << report;
    // Cause lines must still appear in the part before the backtrace heading.
    EXPECT_FALSE(cause_lines(report.substr(0, backtrace)).empty()) << report;
    EXPECT_TRUE(report.ends_with("\n"));
}

INSTANTIATE_TEST_SUITE_P(Switch, BacktraceSwitchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                             return row.param ? "set" : "unset";
                         });

struct AddressSource {
    std::string name;
    // Filled in from the test bus and a scratch directory without a bus in it.
    std::function<void(ChildOptions&, const TestBus&, const fs::path& empty_dir)> apply;
};

void PrintTo(const AddressSource& row, std::ostream* out) {
    *out << row.name;
}

class AddressSourceTest : public testing::TestWithParam<AddressSource> {};

TEST_P(AddressSourceTest, finds_the_session_bus) {
    TestBus bus;
    ScratchDir empty;
    // The runtime-directory rule relies on the test bus listening on <dir>/bus.
    ASSERT_TRUE(bus.address().starts_with("unix:path=" + (bus.directory() / "bus").string()))
        << bus.address();
    ChildOptions options = service_options(bus);
    GetParam().apply(options, bus, empty.path());
    ChildProcess service(options);

    // Reaching the online line shows that the service found the bus, and the pid check that
    // follows confirms it is the owner.
    ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));
    BusClient client(bus.address());
    EXPECT_EQ(client.connection_unix_pid(kPortalBusName),
              static_cast<std::uint32_t>(service.pid()));
}

// Unset address: the runtime directory is used. Address bytes that are not valid UTF-8: it falls
// back to the runtime directory. Valid address with a runtime directory that has no bus: the
// address wins, because that directory offers no bus.
INSTANTIATE_TEST_SUITE_P(
    Environment, AddressSourceTest,
    testing::Values(AddressSource{"runtime_dir_when_the_address_is_unset",
                                  [](ChildOptions& o, const TestBus& bus, const fs::path&) {
                                      o.unset_env.push_back("DBUS_SESSION_BUS_ADDRESS");
                                      o.env["XDG_RUNTIME_DIR"] = bus.directory().string();
                                  }},
                    AddressSource{"runtime_dir_when_the_address_is_not_text",
                                  [](ChildOptions& o, const TestBus& bus, const fs::path&) {
                                      o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/x\xff\xfe";
                                      o.env["XDG_RUNTIME_DIR"] = bus.directory().string();
                                  }},
                    AddressSource{"address_before_runtime_dir",
                                  [](ChildOptions& o, const TestBus&, const fs::path& empty_dir) {
                                      o.env["XDG_RUNTIME_DIR"] = empty_dir.string();
                                  }}),
    [](const testing::TestParamInfo<AddressSource>& row) { return row.param.name; });

TEST(ServiceStartup, ignores_command_line_arguments) {
    TestBus bus;
    ChildOptions options = service_options(bus);
    // Flag-like words and an empty argument. None of them may change start-up or output.
    options.argv = {service_binary_path(), "--help", "--version", "-x", "extra", ""};
    ChildProcess service(options);

    ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));
    BusClient client(bus.address());
    EXPECT_TRUE(
        is_method_return(client.call(remove_notification_call("org.example.App", "1")), ""));
    expect_orderly_exit(service);
    // Exactly three lines: online, one RemoveNotification log for the call above, and shutdown.
    // Any extra output, such as help or version text, breaks the match.
    const std::regex online_call_shutdown(
        "^" + kTimestamp + " " + kOnlineText + kTimestamp +
        "  INFO xdg_desktop_portal_pellarin::notification: RemoveNotification "
        "app_id=org\\.example\\.App id=1\n" +
        kTimestamp + " " + kShutdownText + "$");
    EXPECT_TRUE(std::regex_match(service.stdout_text(), online_call_shutdown))
        << service.stdout_text();
    EXPECT_EQ(service.stderr_text(), "");
}

// Descriptors are plenty once the service runs: it takes its hard limit as its soft one.
TEST(ServiceStartup, raises_the_soft_descriptor_limit_to_the_hard_limit) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // The hard limit must exceed the soft limit of 64 given below, or a raise could not be seen.
    ASSERT_GT(own.rlim_max, 64u);
    TestBus bus;
    ChildOptions options = service_options(bus);
    // prlimit starts the binary with soft limit 64 and the test's own hard limit. It execs the
    // binary, so the child's pid is the service's.
    options.argv = {"prlimit", "--nofile=64:" + std::to_string(own.rlim_max), "--",
                    service_binary_path()};
    ChildProcess service(options);

    ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));
    rlimit limit{};
    // With a null new limit, this call only reads the service's current limits.
    ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    EXPECT_EQ(limit.rlim_max, own.rlim_max);
    EXPECT_EQ(limit.rlim_cur, own.rlim_max);
}

struct ClosedDescriptors {
    std::string name;
    bool stdin_closed;
    bool stderr_closed;
};

void PrintTo(const ClosedDescriptors& row, std::ostream* out) {
    *out << row.name;
}

class ClosedDescriptorsTest : public testing::TestWithParam<ClosedDescriptors> {};

// stdout is closed in every row, so no online line can be awaited and the name on the bus is
// watched instead.
TEST_P(ClosedDescriptorsTest, serves_with_stdout_closed_at_start) {
    const ClosedDescriptors& row = GetParam();
    TestBus bus;
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    options.stdout_mode = StreamMode::Closed;
    if (row.stdin_closed) options.stdin_mode = StreamMode::Closed;
    if (row.stderr_closed) options.stderr_mode = StreamMode::Closed;
    ChildProcess service(options);

    ASSERT_TRUE(client.wait_for_name(kPortalBusName));
    EXPECT_EQ(client.connection_unix_pid(kPortalBusName),
              static_cast<std::uint32_t>(service.pid()));
    // Answered over the bus socket, which must not have become a standard descriptor.
    EXPECT_TRUE(
        is_method_return(client.call(remove_notification_call("org.example.App", "1")), ""));
    EXPECT_TRUE(
        is_method_return(client.call(remove_notification_call("org.example.App", "2")), ""));
    expect_orderly_exit(service);
    // Log lines went to /dev/null without complaint.
    if (!row.stderr_closed) {
        EXPECT_EQ(service.stderr_text(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedDescriptorsTest,
                         testing::Values(ClosedDescriptors{"stdout_only", false, false},
                                         ClosedDescriptors{"stdin_and_stdout", true, false},
                                         ClosedDescriptors{"all_three", true, true}),
                         [](const testing::TestParamInfo<ClosedDescriptors>& row) {
                             return row.param.name;
                         });

TEST(ServiceRunning, keeps_serving_when_the_log_reader_has_gone) {
    TestBus bus;
    BusClient client(bus.address());
    ServiceProcess service(bus);
    ChildProcess& process = service.process();
    // Every later write to stdout fails with EPIPE. The service must survive this and report it on
    // stderr.
    process.close_stdout_reader();

    // Each call logs a line that cannot be written: one notice per dropped line.
    const std::string notice_needle = errno_text(EPIPE);
    for (int round = 1; round <= 2; ++round) {
        EXPECT_TRUE(is_method_return(
            client.call(remove_notification_call("org.example.App", std::to_string(round))), ""));
        ASSERT_TRUE(process.wait_for_stderr(
            [&](std::string_view text) {
                // At least round lines, ending in a line feed, so the notice for this call is
                // complete.
                return static_cast<int>(lines_of(std::string(text)).size()) >= round &&
                       text.ends_with("\n");
            },
            deadline_after(), "a notice per call"));
    }
    expect_orderly_exit(process);

    // The two calls and the shutdown line.
    const std::vector<std::string> notices = lines_of(process.stderr_text());
    // One notice per call plus one for the shutdown line, each naming standard output and the
    // EPIPE text.
    ASSERT_EQ(notices.size(), 3u) << process.stderr_text();
    for (const std::string& notice : notices) {
        EXPECT_NE(notice.find("standard output"), std::string::npos) << notice;
        EXPECT_NE(notice.find(notice_needle), std::string::npos) << notice;
    }
}

TEST(ServiceRunning, keeps_running_after_the_bus_is_gone) {
    TestBus bus;
    ServiceProcess service(bus);
    ChildProcess& process = service.process();
    const pid_t pid = process.pid();
    // A nonzero start, so a later count of 0 shows that the bus connection was closed.
    ASSERT_GT(open_socket_count(pid), 0u);

    bus.kill();
    // The service has seen the connection end once its socket is closed, and is waiting in its
    // loop again (rather than on its way out) once it sleeps in epoll after that.
    std::optional<ExitStatus> ended;
    // Each check first polls wait_exit with a deadline of now, so an exit is recorded in ended and
    // ends the wait. A dead process would otherwise pass the socket check with a count of 0.
    const auto ended_or = [&](const std::function<bool()>& condition) {
        return [&, condition] {
            ended = process.wait_exit(Clock::now());
            return ended.has_value() || condition();
        };
    };
    ASSERT_TRUE(
        wait_until(ended_or([&] { return open_socket_count(pid) == 0; }), deadline_after()));
    ASSERT_TRUE(wait_until(ended_or([&] { return waits_in_epoll(pid); }), deadline_after()))
        << "wait channel: " << wait_channel(pid);
    // If ended is set, the waits above stopped because the process exited, not because it was idle
    // in its loop.
    ASSERT_FALSE(ended.has_value())
        << "the service ended with the bus: " << to_string(*ended) << "\n"
        << process.stdout_text();
    EXPECT_TRUE(std::regex_match(process.stdout_text(), kOnlineLinePattern))
        << process.stdout_text();

    expect_orderly_exit(process);
    // Even with the bus gone, an orderly exit still logs the shutdown line after the online line.
    EXPECT_TRUE(std::regex_match(process.stdout_text(), kOnlineThenShutdownPattern))
        << process.stdout_text();
}

}  // namespace
}  // namespace pellarin::test
