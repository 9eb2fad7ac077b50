// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The service under an address-space limit set before it starts (RLIMIT_AS, as `ulimit -v` or a
// unit's LimitAS= sets it): a call too large for the room left fails alone, with NoMemory naming
// the step, a log line too large to be formatted is dropped with the usual notice, and the
// service goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "support/bus_client.hpp"
#include "support/deadline.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoMemory = "org.freedesktop.DBus.Error.NoMemory";
constexpr std::size_t kMiB = 1024 * 1024;
// A title that the bus delivers whole under each limit below.
constexpr std::size_t kLargeTitle = 30'000'000;
constexpr const char* kUnformattedNotice =
    "pellarin: failed to write log line to standard output: Cannot allocate memory\n";

struct LimitCase {
    std::size_t limit_mib;
    // Where a 30 MB title runs out of room: with the received call and its decoded copy side by
    // side (60 MB), or later, beside the decoded copy, in the 30 MB Notify call.
    const char* large_add_reply;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.limit_mib << " MiB";
}

class MemoryLimitTest : public testing::TestWithParam<LimitCase> {};

INSTANTIATE_TEST_SUITE_P(Limits, MemoryLimitTest,
                         testing::Values(LimitCase{48, "Not enough memory to read the arguments"},
                                         LimitCase{80, "Not enough memory to call Notify"}));

TEST_P(MemoryLimitTest, a_call_too_large_for_the_address_space_fails_alone_and_serving_goes_on) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space before main, and its operator new
    // ends the process on a failed allocation instead of throwing std::bad_alloc.
    GTEST_SKIP() << "an address-space limit cannot be tested under AddressSanitizer";
#endif
    const std::size_t limit = GetParam().limit_mib * kMiB;
    TestBus bus;
    FakeNotificationDaemon daemon(bus);
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    // The limit in bytes: util-linux's prlimit crashes on a size with a unit.
    options.argv = {"prlimit", "--as=" + std::to_string(limit), "--", service_binary_path()};
    ChildProcess service(options);
    ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));

    const auto large = client.call(
        add_notification_call(kApp, "large", {{"title", Value::s(std::string(kLargeTitle, 't'))}}),
        deadline_after(60s));
    EXPECT_TRUE(is_error_reply(large, kNoMemory, GetParam().large_add_reply));

    // Its line shows each character of the id as "\u{1}": five times the limit's sixth does not
    // fit, while the call itself needs two such copies, and succeeds.
    const auto unlogged = client.call(
        remove_notification_call(kApp, std::string(limit / 6, '\x01')), deadline_after(60s));
    EXPECT_TRUE(is_method_return(unlogged, ""));
    EXPECT_TRUE(service.wait_for_stderr(kUnformattedNotice));

    ASSERT_TRUE(is_method_return(
        client.call(add_notification_call(kApp, "small", {{"title", Value::s("fits")}})), ""));
    ASSERT_TRUE(daemon.wait_for_records(1));
    EXPECT_EQ(daemon.records().size(), 1u);

    expect_orderly_exit(service);
    EXPECT_EQ(service.stderr_text(), kUnformattedNotice);
}

// A NoMemory answer, whichever step memory ran out at.
testing::AssertionResult is_no_memory(const CallResult& result) {
    const auto message = result.error_message();
    if (result.kind == CallResult::Kind::Error && result.error_name == kNoMemory && message &&
        message->starts_with("Not enough memory to "))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << to_string(result);
}

// Far more small calls than the limit leaves room for, all waiting for a daemon that holds its
// answers: every call is answered (the first ones when the daemon answers, the others at once
// with NoMemory), the service stays on the bus, and it takes calls again once they are done.
TEST(MemoryLimit, a_flood_of_waiting_calls_is_answered_call_by_call_and_the_bus_stays) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be tested under AddressSanitizer";
#endif
    // About 4 KiB per waiting call: room for a few thousand beside the service's own 10 MiB.
    constexpr std::size_t kCalls = 10'000;
    constexpr std::size_t kLimit = 20 * kMiB;
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold-first", std::to_string(kCalls)});
    BusClient client(bus.address());
    ChildOptions options = service_options(bus);
    options.argv = {"prlimit", "--as=" + std::to_string(kLimit), "--", service_binary_path()};
    ChildProcess service(options);
    ASSERT_TRUE(service.wait_for_stdout(kOnlineLine));

    for (std::size_t n = 0; n < kCalls; ++n)
        client.start_call(add_notification_call(kApp, "flood-" + std::to_string(n),
                                                {{"title", Value::s("waiting")}}));
    // Answered after every call before it was taken on or refused.
    const MethodCall ping{kPortalBusName, kPortalPath, "org.freedesktop.DBus.Peer", "Ping"};
    ASSERT_TRUE(is_method_return(client.call(ping, deadline_after(60s)), ""));
    const std::size_t refused = client.arrivals().size();
    RecordProperty("refused_at_once", static_cast<int>(refused));
    for (const auto& arrival : client.arrivals()) EXPECT_TRUE(is_no_memory(arrival.result));
    // The limit was reached, and calls wait.
    ASSERT_GT(refused, 0u);
    ASSERT_LT(refused, kCalls);
    ASSERT_TRUE(daemon.wait_for_records(kCalls - refused, deadline_after(60s)));

    daemon.process().send_signal(SIGUSR1);
    ASSERT_TRUE(client.wait_for_arrivals(kCalls, deadline_after(60s)));
    std::size_t shown = 0;
    for (const auto& arrival : client.arrivals()) {
        if (arrival.result.ok())
            ++shown;
        else
            EXPECT_TRUE(is_no_memory(arrival.result));
    }
    EXPECT_GT(shown, 0u);
    EXPECT_TRUE(client.name_has_owner(kPortalBusName));
    // Its memory back, the service takes a waiting call again (which the daemon holds as well).
    client.start_call(add_notification_call(kApp, "after", {{"title", Value::s("after")}}));
    ASSERT_TRUE(daemon.wait_for_records(kCalls - refused + 1));
    daemon.process().send_signal(SIGUSR1);
    ASSERT_TRUE(client.wait_for_arrivals(kCalls + 1));
    EXPECT_TRUE(is_method_return(client.arrivals().back().result, ""));

    service.send_signal(SIGINT);
    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace pellarin::test
