// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Faults around the service: the bus vanishing under calls that wait for the notification
// daemon, the daemon leaving with calls outstanding, an interrupt or a departing caller while
// calls wait, calls for one pair that arrive while an earlier one waits, a daemon that keeps a
// thousand calls waiting and answers them backwards, and callers that send unix fds while calls
// wait. Each test runs on a private bus of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus_client.hpp"
#include "support/deadline.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShutdownLine = "shutdown signal received, exiting cleanly\n";
// What the bus layer logs at debug level when a reply cannot be sent.
constexpr std::string_view kReplyNotSent = "failed to send reply";
// What the bus layer logs, once, when it gives up a connection it cannot read on.
constexpr std::string_view kConnectionBroken =
    "closing the bus connection after a processing error";

// An AddNotification whose dictionary holds only a title ("" unless given).
MethodCall titled_add(std::string app_id, std::string id, std::string title = "") {
    return add_notification_call(std::move(app_id), std::move(id),
                                 {{"title", Value::s(std::move(title))}});
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

std::size_t records_starting(const std::vector<std::string>& records, std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& record : records) count += record.starts_with(prefix) ? 1 : 0;
    return count;
}

testing::AssertionResult is_failure_starting(const CallResult& result, std::string_view prefix) {
    const auto message = result.error_message();
    if (result.kind == CallResult::Kind::Error && result.error_name == kFailed &&
        result.signature == "s" && message && message->starts_with(prefix)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "expected error " << kFailed << " with a message "
           << "starting " << c_quoted(prefix) << ", got " << to_string(result);
}

// After start-up the service writes nothing on stderr, so whatever is there is a finding:
// a sanitizer report (AddressSanitizer, UndefinedBehaviorSanitizer "runtime error",
// LeakSanitizer at exit) or a notice of the service's own.
testing::AssertionResult has_empty_stderr(const ChildProcess& service) {
    const std::string text = service.stderr_text();
    if (text.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the service wrote on stderr:\n" << text;
}

// The interrupt signal still ends the service the orderly way: shutdown line, status 0.
void expect_clean_shutdown(ChildProcess& service) {
    expect_orderly_exit(service);
    EXPECT_TRUE(service.wait_for_stdout(kShutdownLine));
    EXPECT_TRUE(has_empty_stderr(service));
}

// Kills the bus while `waiting` portal calls wait for the notification daemon. Every pending
// daemon call then ends at once inside the service; its reply has nowhere to go, which the
// bus layer reports at debug level, and the service runs on until it is interrupted.
void expect_service_outlives_its_bus(TestBus& bus, ChildProcess& service, std::size_t waiting) {
    bus.kill();
    EXPECT_TRUE(service.wait_for_stdout(
        [waiting](std::string_view text) { return occurrences(text, kReplyNotSent) >= waiting; },
        deadline_after(), std::to_string(waiting) + " replies that could not be sent"));
    // Nothing but the interrupt may end it: not the loss of the bus, not the failed replies.
    EXPECT_EQ(service.wait_exit(Clock::now()), std::nullopt);
    EXPECT_EQ(occurrences(service.stdout_text(), kShutdownLine), 0u);
    expect_clean_shutdown(service);
    EXPECT_EQ(occurrences(service.stdout_text(), kReplyNotSent), waiting);
}

TEST(BusLossTest, service_outlives_its_bus_while_adds_wait_for_a_holding_daemon) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold", "1000"});
    ServiceProcess service(bus, {{"PELLARIN_LOG", "debug"}});
    BusClient client(bus.address());

    constexpr std::size_t kWaiting = 5;
    for (std::size_t n = 0; n < kWaiting; ++n) {
        client.start_call(titled_add("org.example.Fault", "held-" + std::to_string(n)));
    }
    ASSERT_TRUE(daemon.wait_for_records(kWaiting));

    expect_service_outlives_its_bus(bus, service.process(), kWaiting);
}

TEST(BusLossTest, service_outlives_its_bus_while_adds_and_removes_wait_for_a_slow_daemon) {
    // Answered at once while the pairs are stored, so that removing them has something to
    // close; slow from then on.
    constexpr std::size_t kStored = 3;
    TestBus bus;
    FakeNotificationDaemon daemon(bus,
                                  {"--delay-ms", "600000", "--prompt", std::to_string(kStored)});
    ServiceProcess service(bus, {{"PELLARIN_LOG", "debug"}});
    BusClient client(bus.address());

    for (std::size_t n = 0; n < kStored; ++n) {
        ASSERT_TRUE(is_method_return(
            client.call(titled_add("org.example.Fault", "stored-" + std::to_string(n))), ""));
    }

    for (std::size_t n = 0; n < kStored; ++n) {
        client.start_call(
            remove_notification_call("org.example.Fault", "stored-" + std::to_string(n)));
        client.start_call(titled_add("org.example.Fault", "new-" + std::to_string(n)));
    }
    ASSERT_TRUE(daemon.wait_for_records(3 * kStored));
    EXPECT_EQ(records_starting(daemon.records(), "CloseNotification sig=u "), kStored);

    expect_service_outlives_its_bus(bus, service.process(), 2 * kStored);
}

// The daemon leaves the bus without answering: the bus answers for it, the caller gets the
// failure, the registry is untouched, and the next call reaches whichever daemon owns the name.
struct DaemonLoss {
    const char* name;
    std::vector<std::string> flags;
    std::size_t waiting;  // calls outstanding when the daemon goes
    bool kill_it;         // SIGKILL it once they wait; otherwise it exits on its own
};

void PrintTo(const DaemonLoss& loss, std::ostream* out) {
    *out << loss.name;
}

class DaemonLossTest : public testing::TestWithParam<DaemonLoss> {};

TEST_P(DaemonLossTest, outstanding_adds_fail_and_the_next_call_reaches_a_new_daemon) {
    const DaemonLoss& loss = GetParam();
    TestBus bus;
    auto daemon = std::make_unique<FakeNotificationDaemon>(bus, loss.flags);
    ServiceProcess service(bus);
    BusClient client(bus.address());

    std::vector<MethodCall> lost;
    for (std::size_t n = 0; n < loss.waiting; ++n) {
        lost.push_back(titled_add("org.example.Fault", "lost-" + std::to_string(n)));
        client.start_call(lost.back());
    }
    ASSERT_TRUE(daemon->wait_for_records(loss.waiting));
    if (loss.kill_it) {
        daemon->process().send_signal(SIGKILL);
        ASSERT_EQ(daemon->process().wait_exit(), ExitStatus::killed_by(SIGKILL));
    } else {
        ASSERT_EQ(daemon->process().wait_exit(), ExitStatus::exited(0));
        EXPECT_TRUE(daemon->records().back().ends_with(" -> exit"));
    }

    ASSERT_TRUE(client.wait_for_arrivals(loss.waiting));
    for (const auto& arrival : client.arrivals()) {
        // The bus's own answer for a recipient that went away without replying.
        EXPECT_TRUE(
            is_failure_starting(arrival.result, "Notify: org.freedesktop.DBus.Error.NoReply: "))
            << "call " << arrival.index;
    }

    ASSERT_TRUE(client.wait_for_name_gone(kNotifications));
    daemon = std::make_unique<FakeNotificationDaemon>(bus);
    EXPECT_TRUE(is_method_return(client.call(titled_add("org.example.Fault", "kept")), ""));
    // The lost pairs were never stored: removing them sends nothing, while the kept one is
    // closed with the id the new daemon gave it.
    for (const auto& call : lost) {
        EXPECT_TRUE(is_method_return(client.call(remove_notification_call(
                                         call.args[0].as_string(), call.args[1].as_string())),
                                     ""));
    }
    EXPECT_TRUE(
        is_method_return(client.call(remove_notification_call("org.example.Fault", "kept")), ""));
    ASSERT_TRUE(daemon->wait_for_records(2));
    const auto records = daemon->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].starts_with("Notify sig=susssasa{sv}i app_name=\"org.example.Fault\" "))
        << records[0];
    EXPECT_EQ(records[1], "CloseNotification sig=u id=1 -> ok");

    expect_clean_shutdown(service.process());
}

INSTANTIATE_TEST_SUITE_P(
    Losses, DaemonLossTest,
    testing::Values(DaemonLoss{"daemon_exits_on_the_first_notify", {"--exit-after", "1"}, 1, false},
                    DaemonLoss{"daemon_exits_with_earlier_notifies_held",
                               {"--hold", "1000", "--exit-after", "4"},
                               4,
                               false},
                    DaemonLoss{"daemon_killed_with_notifies_held", {"--hold", "1000"}, 6, true}),
    [](const testing::TestParamInfo<DaemonLoss>& loss) { return std::string(loss.param.name); });

TEST(ShutdownTest, an_interrupt_while_a_thousand_adds_wait_ends_the_service_cleanly) {
    constexpr std::size_t kWaiting = 1000;
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold", "100000"});
    ServiceProcess service(bus);
    BusClient client(bus.address());

    for (std::size_t n = 0; n < kWaiting; ++n) {
        client.start_call(titled_add("org.example.Fault", "n" + std::to_string(n)));
    }
    ASSERT_TRUE(daemon.wait_for_records(kWaiting));
    expect_clean_shutdown(service.process());

    // The calls are dropped unanswered; the bus tells each caller that nobody will answer.
    ASSERT_TRUE(client.wait_for_arrivals(kWaiting));
    for (const auto& arrival : client.arrivals()) {
        EXPECT_EQ(arrival.result.error_name, "org.freedesktop.DBus.Error.NoReply")
            << "call " << arrival.index << ": " << to_string(arrival.result);
    }
}

TEST(CallerLossTest, adds_whose_caller_left_before_the_answer_are_still_stored) {
    constexpr std::size_t kLeft = 10;
    TestBus bus;
    // Holds the staying caller's first call, the leaving caller's calls and the staying
    // caller's trigger, then answers them backwards: the first call is answered last, so its
    // reply means the service has handled every answer for the leaving caller before it.
    FakeNotificationDaemon daemon(bus, {"--hold", std::to_string(kLeft + 2)});
    ServiceProcess service(bus);
    BusClient staying(bus.address());
    staying.start_call(titled_add("org.example.Stay", "first"));
    ASSERT_TRUE(daemon.wait_for_records(1));

    auto leaving = std::make_unique<BusClient>(bus.address());
    for (std::size_t n = 0; n < kLeft; ++n) {
        leaving->start_call(titled_add("org.example.Left", "n" + std::to_string(n)));
    }
    ASSERT_TRUE(daemon.wait_for_records(kLeft + 1));
    const std::string name = leaving->unique_name();
    // Once the bus has noticed the closed connection, the replies have no one to go to.
    leaving.reset();
    ASSERT_TRUE(staying.wait_for_name_gone(name));

    EXPECT_TRUE(is_method_return(staying.call(titled_add("org.example.Stay", "trigger")), ""));
    ASSERT_TRUE(staying.wait_for_arrivals(1));
    EXPECT_TRUE(is_method_return(staying.arrivals()[0].result, ""));
    for (std::size_t n = 0; n < kLeft; ++n) {
        EXPECT_TRUE(is_method_return(
            staying.call(remove_notification_call("org.example.Left", "n" + std::to_string(n))),
            ""));
    }
    ASSERT_TRUE(daemon.wait_for_records(2 * kLeft + 2));
    const auto records = daemon.records();
    for (std::size_t n = 0; n < kLeft; ++n) {
        // Ids in order of arrival: 1 for the first call, n + 2 for the leaving caller's n.
        EXPECT_EQ(records[kLeft + 2 + n],
                  "CloseNotification sig=u id=" + std::to_string(n + 2) + " -> ok");
    }
    expect_clean_shutdown(service.process());
}

// Calls for one pair take effect in the order they arrive: a later call waits until the earlier
// ones have ended, while calls for other pairs go on.
TEST(OverlapTest, a_remove_while_the_add_of_its_pair_waits_closes_the_id_the_add_gets) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold", "2"});
    ServiceProcess service(bus);
    BusClient client(bus.address());

    client.start_call(titled_add("org.example.Overlap", "p"));
    ASSERT_TRUE(daemon.wait_for_records(1));
    client.start_call(remove_notification_call("org.example.Overlap", "p"));
    ASSERT_TRUE(
        service.process().wait_for_stdout("RemoveNotification app_id=org.example.Overlap id=p\n"));
    // Another pair is not held back: its Notify releases both, the first Add then stores id 1
    // and the Remove, in its turn, closes it.
    EXPECT_TRUE(is_method_return(client.call(titled_add("org.example.Overlap", "q")), ""));
    ASSERT_TRUE(client.wait_for_arrivals(2));
    for (const auto& arrival : client.arrivals()) EXPECT_TRUE(is_method_return(arrival.result, ""));

    ASSERT_TRUE(daemon.wait_for_records(3));
    const auto records = daemon.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2], "CloseNotification sig=u id=1 -> ok");
    // Closed already: nothing is left to close.
    EXPECT_TRUE(
        is_method_return(client.call(remove_notification_call("org.example.Overlap", "p")), ""));
    expect_clean_shutdown(service.process());
}

TEST(OverlapTest, overlapping_removes_of_one_pair_close_it_once) {
    TestBus bus;
    // Answers the Add at once and the CloseNotification half a second after it arrives.
    FakeNotificationDaemon daemon(bus, {"--delay-ms", "500", "--prompt", "1"});
    ServiceProcess service(bus);
    BusClient client(bus.address());
    ASSERT_TRUE(is_method_return(client.call(titled_add("org.example.Overlap", "p")), ""));

    client.start_call(remove_notification_call("org.example.Overlap", "p"));
    ASSERT_TRUE(daemon.wait_for_records(2));
    EXPECT_EQ(daemon.records()[1], "CloseNotification sig=u id=1 -> ok");
    // The second removal waits for the first, then finds nothing and asks the daemon nothing.
    client.start_call(remove_notification_call("org.example.Overlap", "p"));
    ASSERT_TRUE(client.wait_for_arrivals(2));
    for (const auto& arrival : client.arrivals()) EXPECT_TRUE(is_method_return(arrival.result, ""));
    EXPECT_TRUE(is_method_return(client.call(titled_add("org.example.Overlap", "probe")), ""));
    ASSERT_TRUE(daemon.wait_for_records(3));
    EXPECT_TRUE(daemon.records()[2].starts_with("Notify ")) << daemon.records()[2];
    expect_clean_shutdown(service.process());
}

TEST(SlowDaemonTest, a_thousand_waiting_adds_are_answered_in_the_order_the_daemon_answers_them) {
    constexpr std::size_t kCalls = 1000;
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold", std::to_string(kCalls)});
    ServiceProcess service(bus);
    BusClient client(bus.address());

    std::vector<MethodCall> calls;
    for (std::size_t n = 0; n < kCalls; ++n) {
        calls.push_back(titled_add("org.example.App" + std::to_string(n % 7),
                                   "n" + std::to_string(n), "call-" + std::to_string(n)));
    }
    const auto arrivals = client.call_concurrently(calls, deadline_after(120s));
    ASSERT_EQ(arrivals.size(), kCalls);
    for (std::size_t k = 0; k < kCalls; ++k) {
        EXPECT_EQ(arrivals[k].index, kCalls - 1 - k) << "reply " << k;
        EXPECT_TRUE(is_method_return(arrivals[k].result, "")) << "reply " << k;
    }

    // The daemon saw the calls in the order they were made and numbered them so; each pair
    // must have kept the id of its own call, however late that call was answered.
    ASSERT_TRUE(daemon.wait_for_records(kCalls));
    const auto notifies = daemon.records();
    ASSERT_EQ(notifies.size(), kCalls);
    for (std::size_t n = 0; n < kCalls; ++n) {
        EXPECT_NE(notifies[n].find(" summary=\"call-" + std::to_string(n) + "\" "),
                  std::string::npos)
            << notifies[n];
        EXPECT_TRUE(notifies[n].ends_with(" -> " + std::to_string(n + 1))) << notifies[n];
    }
    std::vector<MethodCall> removals;
    for (const auto& call : calls) {
        removals.push_back(
            remove_notification_call(call.args[0].as_string(), call.args[1].as_string()));
    }
    const auto removed = client.call_concurrently(removals, deadline_after(120s));
    ASSERT_EQ(removed.size(), kCalls);
    for (const auto& arrival : removed) EXPECT_TRUE(is_method_return(arrival.result, ""));
    ASSERT_TRUE(daemon.wait_for_records(2 * kCalls));
    const auto records = daemon.records();
    ASSERT_EQ(records.size(), 2 * kCalls);
    for (std::size_t n = 0; n < kCalls; ++n) {
        EXPECT_EQ(records[kCalls + n],
                  "CloseNotification sig=u id=" + std::to_string(n + 1) + " -> ok");
    }

    expect_clean_shutdown(service.process());
}

// The child's user plus system CPU time so far, in clock ticks (/proc/PID/stat, fields 14, 15).
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain numbers.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoll(field);
        if (n == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

std::size_t open_descriptors(pid_t pid) {
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// A Ping to the service carrying `count` unix fds.
MethodCall ping_carrying_fds(int count) {
    MethodCall ping{kPortalBusName, "/", "org.freedesktop.DBus.Peer", "Ping"};
    ping.customize = [count](sd_bus_message* m) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int n = 0; n < count; ++n) EXPECT_GE(sd_bus_message_append(m, "h", fd), 0);
        close(fd);  // sd-bus appended duplicates
    };
    return ping;
}

// The service's unique name, once the bus says its well-known name has an owner other than
// `before` (empty: any owner).
std::optional<std::string> wait_for_new_owner(BusClient& client, const std::string& before,
                                              Deadline deadline = deadline_after()) {
    // The bus offers the change as a signal, but the name may be gone and back before a match
    // is in place: ask every few milliseconds instead.
    for (;;) {
        auto owner = client.get_name_owner(kPortalBusName);
        if (owner.has_value() && *owner != before) return owner;
        if (Clock::now() >= deadline) return std::nullopt;
        poll(nullptr, 0, 5);
    }
}

// A message whose descriptors the service has no room for (two to spare, sixteen in the
// message) reaches it with its descriptors cut off. What sd-bus makes of that depends on its
// version: that of systemd 252 (Debian 12) and 257 (Debian 13) fails the read, and with it the
// connection: sd-bus cannot find the next message in the stream; that of systemd 262 drops that
// one message, unanswered, and reads on. The service keeps its own promise either way: it keeps
// none of the descriptors and does not crash; it keeps its name and goes on serving, or, when
// the connection breaks, it closes it once, says so in one WARN line, fails the calls that were
// waiting as if the bus had gone, connects again and serves on with what it remembers.
TEST(BrokenConnectionTest, a_message_whose_descriptors_do_not_fit_costs_at_most_one_reconnection) {
    TestBus bus;
    constexpr std::size_t kWaiting = 3;
    FakeNotificationDaemon daemon(bus, {"--hold-first", std::to_string(kWaiting)});
    ServiceProcess service(bus, {{"PELLARIN_LOG", "debug"}});
    ChildProcess& process = service.process();
    BusClient client(bus.address());
    for (std::size_t n = 0; n < kWaiting; ++n) {
        client.start_call(titled_add("org.example.Fault", "waiting-" + std::to_string(n)));
    }
    ASSERT_TRUE(daemon.wait_for_records(kWaiting));
    BusClient storer(bus.address());
    ASSERT_TRUE(is_method_return(storer.call(titled_add("org.example.Fault", "kept")), ""));
    const std::string first = client.get_name_owner(kPortalBusName).value_or("");

    // Two descriptors to spare, soft and hard limit alike, and a message carrying sixteen.
    const std::size_t idle = open_descriptors(process.pid());
    const rlimit limit{idle + 2, idle + 2};
    ASSERT_EQ(prlimit(process.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    client.start_call(ping_carrying_fds(16));
    // Sent after it on the same connection, so delivered after it: answered when the service
    // read on, refused by the bus when the connection went.
    const CallResult after = client.call(ping_carrying_fds(0));

    if (after.ok()) {
        EXPECT_EQ(client.connection_unix_pid(kPortalBusName),
                  static_cast<std::uint32_t>(process.pid()));
        EXPECT_LE(open_descriptors(process.pid()), idle);
        EXPECT_EQ(occurrences(process.stdout_text(), kConnectionBroken), 0u);
        EXPECT_EQ(occurrences(process.stdout_text(), kReplyNotSent), 0u);
        expect_clean_shutdown(process);
        return;
    }
    EXPECT_EQ(after.kind, CallResult::Kind::Error) << to_string(after);
    ASSERT_TRUE(process.wait_for_stdout(kConnectionBroken));
    EXPECT_TRUE(process.wait_for_stdout(
        [](std::string_view text) { return occurrences(text, kReplyNotSent) >= kWaiting; },
        deadline_after(), "the waiting calls failing"));
    ASSERT_TRUE(wait_for_new_owner(client, first).has_value());
    EXPECT_LE(open_descriptors(process.pid()), idle);

    // Idle once back: a process that spins burns a tick every 10 ms; allow a few for the
    // replies being written and the scheduler's rounding.
    constexpr long long kIdleBudget = 5;
    const long long before = cpu_ticks(process.pid());
    const Deadline window_end = deadline_after(1s);
    while (Clock::now() < window_end && cpu_ticks(process.pid()) <= before + kIdleBudget) {
        EXPECT_EQ(process.wait_exit(std::min(window_end, deadline_after(50ms))), std::nullopt);
    }
    EXPECT_LE(cpu_ticks(process.pid()) - before, kIdleBudget);

    // What it remembered stays: the pair stored before the break is closed with its id.
    EXPECT_TRUE(
        is_method_return(client.call(remove_notification_call("org.example.Fault", "kept")), ""));
    ASSERT_TRUE(daemon.wait_for_records(kWaiting + 2));
    EXPECT_EQ(daemon.records().back(), "CloseNotification sig=u id=4 -> ok");

    // One WARN line, and that one says so.
    EXPECT_EQ(occurrences(process.stdout_text(), kConnectionBroken), 1u);
    EXPECT_EQ(occurrences(process.stdout_text(), " WARN "), 1u);
    EXPECT_EQ(occurrences(process.stdout_text(), " WARN sd_bus: " + std::string(kConnectionBroken)),
              1u);
    EXPECT_EQ(occurrences(process.stdout_text(), kReplyNotSent), kWaiting);
    expect_clean_shutdown(process);
}

// A client that writes the D-Bus wire format itself: sd-bus builds no message this large.
class RawBusClient {
public:
    explicit RawBusClient(const TestBus& bus) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (bus.directory() / "bus").string();
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        std::string uid_hex;
        for (char digit : std::to_string(getuid())) {
            constexpr const char* kHex = "0123456789abcdef";
            uid_hex += kHex[static_cast<unsigned char>(digit) >> 4];
            uid_hex += kHex[static_cast<unsigned char>(digit) & 0xf];
        }
        write_all(std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n");
        std::string answer;
        char c = 0;
        while (!answer.ends_with("\r\n") && read(fd_, &c, 1) == 1) answer += c;
        EXPECT_TRUE(answer.starts_with("OK ")) << answer;
        write_all("BEGIN\r\n");
        write_all(call_message("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "Hello", 0));
    }
    ~RawBusClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawBusClient(const RawBusClient&) = delete;
    RawBusClient& operator=(const RawBusClient&) = delete;

    // An AddNotification of exactly `size` bytes (its body byte arrays) that expects no reply.
    void send_add_notification_of(std::size_t size) {
        write_all(
            call_message(kPortalBusName, kPortalPath, kPortalInterface, "AddNotification", size));
    }

private:
    static void align(std::string& bytes, std::size_t to) {
        while (bytes.size() % to != 0) bytes.push_back('\0');
    }
    static void put_u32(std::string& bytes, std::uint32_t value) {
        align(bytes, 4);
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    static void put_field(std::string& bytes, char code, char type, std::string_view text) {
        align(bytes, 8);
        bytes += code;
        bytes += std::string{'\1', type, '\0'};
        if (type == 'g')
            bytes += static_cast<char>(text.size());
        else
            put_u32(bytes, static_cast<std::uint32_t>(text.size()));
        bytes += text;
        bytes += '\0';
    }
    // A method call; with `size` > 0 it carries an "ayayay" body that makes it `size` bytes long.
    std::string call_message(std::string_view destination, std::string_view path,
                             std::string_view interface, std::string_view member,
                             std::size_t size) {
        static_assert(std::endian::native == std::endian::little, "written little-endian");
        constexpr char kNoReplyExpected = 1;
        std::string bytes{'l', '\1', size > 0 ? kNoReplyExpected : '\0', '\1'};
        put_u32(bytes, 0);  // body length, set below
        put_u32(bytes, ++serial_);
        put_u32(bytes, 0);                        // header fields' length, set below
        const std::size_t fields = bytes.size();  // 16: the first field is 8-aligned
        put_field(bytes, 1, 'o', path);
        put_field(bytes, 2, 's', interface);
        put_field(bytes, 3, 's', member);
        put_field(bytes, 6, 's', destination);
        if (size > 0) put_field(bytes, 8, 'g', "ayayay");
        const auto fields_length = static_cast<std::uint32_t>(bytes.size() - fields);
        std::memcpy(bytes.data() + 12, &fields_length, 4);
        align(bytes, 8);
        if (size == 0) return bytes;
        // Three byte arrays: one may hold at most 2^26 bytes.
        const std::size_t header = bytes.size();
        const std::size_t long_array = (std::size_t{1} << 26) - 1024;
        const std::size_t last_array = size - header - 3 * 4 - 2 * long_array;
        const auto body_length = static_cast<std::uint32_t>(size - header);
        std::memcpy(bytes.data() + 4, &body_length, 4);
        bytes.reserve(size);
        for (const std::size_t length : {long_array, long_array, last_array}) {
            put_u32(bytes, static_cast<std::uint32_t>(length));
            bytes.append(length, 'x');
        }
        return bytes;
    }
    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "writing to the bus: " << std::strerror(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::uint32_t serial_ = 0;
};

// The largest message D-Bus allows; the bus adds the sender on the way, and sd-bus refuses to
// read what then arrives.
constexpr std::size_t kLargestMessage = std::size_t{1} << 27;

// A peer that repeats a message the service cannot read: each costs one reconnection, the
// second after a pause, and the service comes back with everything it remembered.
TEST(BrokenConnectionTest, a_message_of_the_largest_size_costs_one_reconnection_each_time) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold-first", "1"});
    ServiceProcess service(bus, {{"PELLARIN_LOG", "debug"}});
    ChildProcess& process = service.process();
    BusClient client(bus.address());
    client.start_call(titled_add("org.example.Fault", "waiting"));
    ASSERT_TRUE(daemon.wait_for_records(1));
    ASSERT_TRUE(is_method_return(client.call(titled_add("org.example.Fault", "kept")), ""));
    std::string owner = client.get_name_owner(kPortalBusName).value_or("");

    RawBusClient peer(bus);
    for (std::size_t round = 1; round <= 2; ++round) {
        peer.send_add_notification_of(kLargestMessage);
        const auto next = wait_for_new_owner(client, owner, deadline_after(60s));
        ASSERT_TRUE(next.has_value()) << "round " << round << "\n" << process.stdout_text();
        owner = *next;
        EXPECT_EQ(occurrences(process.stdout_text(), kConnectionBroken), round);
    }
    const std::string log = process.stdout_text();
    EXPECT_NE(
        log.find(std::string(kConnectionBroken) +
                 R"(, connecting again error="No buffer space available" call="sd_bus_process")"),
        std::string::npos)
        << log;
    // At once the first time, after a pause the second.
    EXPECT_EQ(occurrences(log, "connecting to the bus again wait_ms=0\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "connecting to the bus again wait_ms=250\n"), 1u) << log;

    // The call that waited for the daemon when the connection broke: the bus answers for the
    // service, which cannot answer on a connection that is gone.
    ASSERT_TRUE(client.wait_for_arrivals(1));
    EXPECT_EQ(client.arrivals()[0].result.error_name, "org.freedesktop.DBus.Error.NoReply");
    // What it remembered stays: the pair stored before is closed with its id, by its daemon.
    EXPECT_TRUE(
        is_method_return(client.call(remove_notification_call("org.example.Fault", "kept")), ""));
    ASSERT_TRUE(daemon.wait_for_records(3));
    EXPECT_EQ(daemon.records().back(), "CloseNotification sig=u id=2 -> ok");
    EXPECT_TRUE(is_method_return(client.call(titled_add("org.example.Fault", "after")), ""));
    expect_clean_shutdown(process);
}

// Another instance took the name while the service was away: it ends as start-up would.
TEST(BrokenConnectionTest, a_name_taken_meanwhile_ends_the_service_with_the_start_up_report) {
    TestBus bus;
    ServiceProcess service(bus);
    BusClient rival(bus.address());
    // Queued behind the service, the rival gets the name the moment the service loses it.
    constexpr std::uint32_t kInQueue = 2;
    ASSERT_EQ(rival.request_name(kPortalBusName, 0), kInQueue);

    RawBusClient peer(bus);
    peer.send_add_notification_of(kLargestMessage);
    EXPECT_EQ(service.process().wait_exit(deadline_after(60s)), ExitStatus::exited(1));
    EXPECT_EQ(service.process().stderr_text(),
              "Error: claim bus name + start serving\n\nCaused by:\n    name already taken on the "
              "bus\n");
    EXPECT_EQ(occurrences(service.process().stdout_text(), kShutdownLine), 0u);
}

// An AddNotification titled `id` whose dictionary also carries `count` duplicates of `fd` in
// one value of type ah, as a front end may send an icon.
MethodCall add_carrying_descriptors(std::string id, int fd, std::size_t count) {
    MethodCall call = portal_call("AddNotification", {Value::s("org.example.Fds"), Value::s(id)});
    call.customize = [id, fd, count](sd_bus_message* m) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', "icon");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ah");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "h");
        for (std::size_t n = 0; r >= 0 && n < count; ++n)
            r = sd_bus_message_append_basic(m, 'h', &fd);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "title", "s", id.c_str());
        if (r >= 0) r = sd_bus_message_close_container(m);
        ASSERT_GE(r, 0) << "building the dictionary";
    };
    return call;
}

TEST(DescriptorTest, fds_sent_with_adds_are_not_held_while_the_daemon_takes_its_time) {
    constexpr std::size_t kCalls = 40;
    constexpr std::size_t kFdsPerCall = 16;
    TestBus bus;
    // Keeps every Notify waiting until the plain Add after the fd-carrying ones.
    FakeNotificationDaemon daemon(bus, {"--hold", std::to_string(kCalls + 1)});
    ServiceProcess service(bus);
    BusClient client(bus.address());
    const pid_t pid = service.process().pid();
    // Far fewer descriptors than the waiting calls carry: were they held, the service could not
    // receive the next message and would lose its connection and its name.
    const rlimit limit{64, 64};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    ASSERT_TRUE(is_method_return(client.call(ping_carrying_fds(0)), ""));
    const std::size_t idle = open_descriptors(pid);

    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t n = 0; n < kCalls; ++n) {
        client.start_call(add_carrying_descriptors("fds-" + std::to_string(n), fd, kFdsPerCall));
    }
    close(fd);
    ASSERT_TRUE(daemon.wait_for_records(kCalls));
    // Answered after every earlier message has been handled to the end.
    ASSERT_TRUE(is_method_return(client.call(ping_carrying_fds(0)), ""));
    EXPECT_LT(open_descriptors(pid), idle + kFdsPerCall);
    EXPECT_EQ(client.connection_unix_pid(kPortalBusName), static_cast<std::uint32_t>(pid));

    client.start_call(titled_add("org.example.Fds", "plain"));
    ASSERT_TRUE(client.wait_for_arrivals(kCalls + 1));
    for (const auto& arrival : client.arrivals()) {
        EXPECT_TRUE(is_method_return(arrival.result, "")) << "call " << arrival.index;
    }
    // The records reach the test through the daemon's output, which may lag its replies.
    ASSERT_TRUE(daemon.wait_for_records(kCalls + 1));
    const auto records = daemon.records();
    ASSERT_EQ(records.size(), kCalls + 1);
    for (std::size_t n = 0; n < kCalls; ++n) {
        EXPECT_NE(records[n].find(R"( app_icon="" summary="fds-)" + std::to_string(n) + "\" "),
                  std::string::npos)
            << records[n];
    }
    // The pairs were stored as usual.
    EXPECT_TRUE(
        is_method_return(client.call(remove_notification_call("org.example.Fds", "fds-0")), ""));
    ASSERT_TRUE(daemon.wait_for_records(kCalls + 2));
    EXPECT_EQ(daemon.records().back(), "CloseNotification sig=u id=1 -> ok");
    expect_clean_shutdown(service.process());
}

}  // namespace
}  // namespace pellarin::test
