// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Calls for one pair (app_id, id) take effect in the order they arrive, however long the
// daemon takes over the first: what a daemon shows afterwards, worked out from the fake
// daemon's records the way a real daemon treats replaces_id and CloseNotification.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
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

constexpr const char* kPair = "progress";
constexpr const char* kProbeApp = "org.example.Probe";

// The value after `key=` in a record, up to the next space (strings: without their quotes; the
// texts used here hold no quote, backslash or space).
std::string field(std::string_view record, std::string_view key) {
    const std::string needle = " " + std::string(key) + "=";
    auto at = record.find(needle);
    if (at == std::string_view::npos) return {};
    at += needle.size();
    std::string_view value = record.substr(at, record.find(' ', at) - at);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// The summaries shown, by daemon id, after the recorded calls of `kApp` (the probe's left out):
// a Notify whose replaces_id names a shown notification takes its place, CloseNotification
// withdraws one, a failed call changes nothing.
std::map<std::uint32_t, std::string> shown_after(const std::vector<std::string>& records) {
    std::map<std::uint32_t, std::string> shown;
    for (const auto& record : records) {
        const std::string outcome = record.substr(record.rfind(" -> ") + 4);
        if (record.starts_with("Notify ")) {
            if (field(record, "app_name") == kProbeApp || outcome.starts_with("error")) continue;
            shown.erase(static_cast<std::uint32_t>(std::stoul(field(record, "replaces_id"))));
            shown[static_cast<std::uint32_t>(std::stoul(outcome))] = field(record, "summary");
        } else if (record.starts_with("CloseNotification ")) {
            shown.erase(static_cast<std::uint32_t>(std::stoul(field(record, "id"))));
        }
    }
    return shown;
}

std::vector<std::string> summaries(const std::map<std::uint32_t, std::string>& shown) {
    std::vector<std::string> out;
    for (const auto& [id, summary] : shown) out.push_back(summary);
    return out;
}

struct Step {
    bool add;  // AddNotification with the title, else RemoveNotification
    std::string title;
};

Step add(std::string title) {
    return {true, std::move(title)};
}
const Step kRemove{false, ""};

struct OrderCase {
    const char* name;
    std::vector<std::string> daemon_flags;  // besides --hold-first 1
    std::vector<Step> steps;                // for kPair, in this order; the first is an Add
    std::vector<std::string> shown;         // the summaries left on screen
    bool first_fails = false;
};

void PrintTo(const OrderCase& row, std::ostream* out) {
    *out << row.name;
}

std::vector<Step> burst(int count) {
    std::vector<Step> steps;
    for (int n = 0; n < count; ++n) steps.push_back(add("update-" + std::to_string(n)));
    return steps;
}

// Sends a probe notification for another pair and waits for its record: every record of an
// earlier call has then been read too.
void probe(BusClient& client, FakeNotificationDaemon& daemon, const std::string& title) {
    ASSERT_TRUE(is_method_return(
        client.call(add_notification_call(kProbeApp, title, {{"title", Value::s(title)}})), ""));
    ASSERT_TRUE(daemon.process().wait_for_stdout("summary=\"" + title + "\""));
}

class PairOrderTest : public testing::TestWithParam<OrderCase> {};

// The first Notify is held by the daemon until every later call of the row has arrived.
TEST_P(PairOrderTest, calls_for_one_pair_take_effect_in_the_order_they_arrive) {
    const OrderCase& row = GetParam();
    TestBus bus;
    std::vector<std::string> flags{"--hold-first", "1"};
    flags.insert(flags.end(), row.daemon_flags.begin(), row.daemon_flags.end());
    FakeNotificationDaemon daemon(bus, flags);
    ServiceProcess service(bus);
    BusClient client(bus.address());

    for (const Step& step : row.steps) {
        client.start_call(
            step.add ? add_notification_call(kApp, kPair, {{"title", Value::s(step.title)}})
                     : remove_notification_call(kApp, kPair));
    }
    ASSERT_TRUE(daemon.wait_for_records(1));
    // A probe for another pair goes out and is answered at once; every call of the row has
    // reached the service before it, and only the first has reached the daemon.
    probe(client, daemon, "probe-1");
    // The probe's line is the last: the service wrote it before it answered.
    ASSERT_TRUE(service.process().wait_for_stdout(
        "AddNotification app_id=org.example.Probe id=probe-1 keys=[\"title\"]\n"));
    ASSERT_EQ(portal_events(service.process()).size(), row.steps.size() + 1);
    ASSERT_EQ(daemon.records().size(), 2u);

    daemon.process().send_signal(SIGUSR1);
    ASSERT_TRUE(client.wait_for_arrivals(row.steps.size()));
    for (const auto& arrival : client.arrivals()) {
        if (row.first_fails && arrival.index == 0)
            EXPECT_TRUE(
                is_error_reply(arrival.result, kFailed, "Notify: org.example.Broken: no details"));
        else
            EXPECT_TRUE(is_method_return(arrival.result, "")) << arrival.index;
    }
    probe(client, daemon, "probe-2");
    EXPECT_EQ(summaries(shown_after(daemon.records())), row.shown);

    // The pair's stored id is the one on screen: removing it leaves nothing.
    EXPECT_TRUE(is_method_return(client.call(remove_notification_call(kApp, kPair)), ""));
    probe(client, daemon, "probe-3");
    EXPECT_EQ(shown_after(daemon.records()), (std::map<std::uint32_t, std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(
    Forwarding, PairOrderTest,
    testing::Values(OrderCase{"add_then_add", {}, {add("first"), add("last")}, {"last"}},
                    OrderCase{"add_then_remove", {}, {add("first"), kRemove}, {}},
                    OrderCase{"burst_of_ten_adds", {}, burst(10), {"update-9"}},
                    OrderCase{"add_remove_add", {}, {add("first"), kRemove, add("last")}, {"last"}},
                    OrderCase{"remove_then_add_after_a_shown_add",
                              {},
                              {add("first"), kRemove, kRemove, add("middle"), add("last")},
                              {"last"}},
                    OrderCase{"failed_first_notify_then_add",
                              {"--notify-error", "org.example.Broken", "--notify-error-first", "1"},
                              {add("first"), add("last")},
                              {"last"},
                              true},
                    OrderCase{"failed_first_notify_then_remove",
                              {"--notify-error", "org.example.Broken", "--notify-error-first", "1"},
                              {add("first"), kRemove, add("last")},
                              {"last"},
                              true}),
    [](const testing::TestParamInfo<OrderCase>& row) { return row.param.name; });

// While one pair's Notify is held, the same id of another application and another id of the
// same application are shown, updated and withdrawn as usual.
TEST(PairOrder, a_held_pair_holds_back_no_other_pair) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold-first", "1"});
    ServiceProcess service(bus);
    BusClient client(bus.address());
    client.start_call(add_notification_call(kApp, kPair, {{"title", Value::s("held")}}));
    ASSERT_TRUE(daemon.wait_for_records(1));

    for (const auto& [app_id, id] : std::vector<std::pair<std::string, std::string>>{
             {"org.example.Other", kPair}, {kApp, "other"}}) {
        EXPECT_TRUE(is_method_return(
            client.call(add_notification_call(app_id, id, {{"title", Value::s("one")}})), ""));
        EXPECT_TRUE(is_method_return(
            client.call(add_notification_call(app_id, id, {{"title", Value::s("two")}})), ""));
        EXPECT_TRUE(is_method_return(client.call(remove_notification_call(app_id, id)), ""));
    }
    EXPECT_TRUE(client.arrivals().empty());
    // Two Adds and a Remove each, all answered while the first Notify is held.
    ASSERT_TRUE(daemon.wait_for_records(7));
    ASSERT_EQ(daemon.records().size(), 7u);
    EXPECT_EQ(field(daemon.records()[2], "replaces_id"), "2");
    EXPECT_EQ(daemon.records()[3], "CloseNotification sig=u id=3 -> ok");

    daemon.process().send_signal(SIGUSR1);
    ASSERT_TRUE(client.wait_for_arrivals(1));
    EXPECT_TRUE(is_method_return(client.arrivals()[0].result, ""));
    probe(client, daemon, "probe");
    EXPECT_EQ(summaries(shown_after(daemon.records())), std::vector<std::string>{"held"});
}

// A pair's line holds 1000 waiting calls: the next call for it, an Add or a Remove, is refused
// at once while the line waits, and changes nothing: the calls in the line still run in order
// once the daemon answers, and other pairs are served meanwhile.
TEST(PairOrder, a_full_line_refuses_the_next_call_at_once_and_the_line_still_runs_in_order) {
    constexpr std::size_t kLine = 1000;
    constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
    constexpr const char* kLineFull =
        "Too many calls for this notification are waiting: at most 1000 can wait at a time";
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold-first", "1"});
    ServiceProcess service(bus);
    BusClient client(bus.address());
    std::vector<std::string> titles{"held"};
    for (std::size_t n = 0; n < kLine; ++n) titles.push_back("update-" + std::to_string(n));
    for (const auto& title : titles)
        client.start_call(add_notification_call(kApp, kPair, {{"title", Value::s(title)}}));
    ASSERT_TRUE(daemon.wait_for_records(1));

    EXPECT_TRUE(is_error_reply(
        client.call(add_notification_call(kApp, kPair, {{"title", Value::s("refused")}})),
        kLimitsExceeded, kLineFull));
    EXPECT_TRUE(is_error_reply(client.call(remove_notification_call(kApp, kPair)), kLimitsExceeded,
                               kLineFull));
    probe(client, daemon, "probe-1");
    EXPECT_TRUE(client.arrivals().empty());
    // The refused calls are not logged and reach no daemon.
    ASSERT_TRUE(service.process().wait_for_stdout(
        "AddNotification app_id=org.example.Probe id=probe-1 keys=[\"title\"]\n"));
    EXPECT_EQ(portal_events(service.process()).size(), titles.size() + 1);
    EXPECT_EQ(daemon.records().size(), 2u);

    daemon.process().send_signal(SIGUSR1);
    ASSERT_TRUE(client.wait_for_arrivals(titles.size(), deadline_after(std::chrono::seconds(60))));
    for (const auto& arrival : client.arrivals())
        ASSERT_TRUE(is_method_return(arrival.result, "")) << arrival.index;
    probe(client, daemon, "probe-2");
    // Each update replaced the one before it, in the order the calls were sent.
    std::vector<std::string> sent;
    std::string previous_id = "0";
    for (const auto& record : daemon.records()) {
        if (!record.starts_with("Notify ") || field(record, "app_name") != kApp) continue;
        sent.push_back(field(record, "summary"));
        EXPECT_EQ(field(record, "replaces_id"), previous_id) << record;
        previous_id = record.substr(record.rfind(" -> ") + 4);
    }
    EXPECT_EQ(sent, titles);
    EXPECT_EQ(summaries(shown_after(daemon.records())), std::vector<std::string>{"update-999"});
    // The line is gone with its calls: the pair takes calls again.
    EXPECT_TRUE(is_method_return(client.call(remove_notification_call(kApp, kPair)), ""));
}

}  // namespace
}  // namespace pellarin::test
