// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Which daemon an id belongs to, attacked from the bus: a peer that forges the bus driver's
// NameOwnerChanged signal or the daemon's answer, two daemons trading the name while calls
// stream, and a bus that refuses to report owner changes at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus_client.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"
#include "support/portal_with_fake_daemon.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

using namespace std::chrono_literals;

// The numbers after `key=` in a record (0 when absent), and the u32 a Notify was answered with.
std::uint32_t number_after(std::string_view record, std::string_view key) {
    const auto at = record.find(key);
    if (at == std::string_view::npos) return 0;
    return static_cast<std::uint32_t>(std::stoul(std::string(record.substr(at + key.size()))));
}

// The calls of `daemon`'s records that name an id, cut down to `Notify replaces_id=N` (N ≠ 0)
// and `CloseNotification id=N`.
std::vector<std::string> id_calls(const std::vector<std::string>& records) {
    std::vector<std::string> calls;
    for (const auto& record : records) {
        if (record.starts_with("CloseNotification "))
            calls.push_back("CloseNotification id=" + std::to_string(number_after(record, " id=")));
        else if (const auto replaced = number_after(record, " replaces_id="); replaced != 0)
            calls.push_back("Notify replaces_id=" + std::to_string(replaced));
    }
    return calls;
}

// The service's unique name, and a sync point: once `peer`'s Ping is answered, the service has
// read everything `peer` sent before it.
std::string ping_service(BusClient& peer) {
    EXPECT_TRUE(is_method_return(
        peer.call({kPortalBusName, "/", "org.freedesktop.DBus.Peer", "Ping"}), ""));
    return peer.get_name_owner(kPortalBusName).value_or("");
}

using Portal = PortalWithFakeDaemon;

// A probe notification for another pair, and its record: the records of every earlier call to
// the daemon have then been read too.
void probe(Portal& portal, const std::string& title) {
    ASSERT_TRUE(is_method_return(portal.client.call(add_notification_call(
                                     "org.example.Probe", title, {{"title", Value::s(title)}})),
                                 ""));
    ASSERT_TRUE(portal.daemon.process().wait_for_stdout("summary=\"" + title + "\""));
}

// Any peer can send the service a NameOwnerChanged signal of its own, addressed to it alone.
TEST(OwnerTracking, a_forged_unicast_name_owner_changed_changes_nothing) {
    Portal portal;
    ASSERT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "n1")), ""));

    BusClient forger(portal.bus.address());
    const std::string service = ping_service(forger);
    const auto daemon = portal.client.get_name_owner(kNotifications);
    ASSERT_TRUE(daemon.has_value());
    sd_bus_message* signal = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(forger.raw(), &signal, "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameOwnerChanged"),
              0);
    ASSERT_GE(sd_bus_message_set_destination(signal, service.c_str()), 0);
    ASSERT_GE(sd_bus_message_append(signal, "sss", kNotifications, daemon->c_str(), ":1.999"), 0);
    ASSERT_GE(sd_bus_send(forger.raw(), signal, nullptr), 0);
    sd_bus_message_unref(signal);
    ping_service(forger);

    // The daemon still owns the name: its id is closed, and re-adding updates in place.
    ASSERT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "n2")), ""));
    ASSERT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "n2")), ""));
    ASSERT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "n1")), ""));
    probe(portal, "probe");
    EXPECT_EQ(id_calls(portal.daemon.records()),
              (std::vector<std::string>{"Notify replaces_id=2", "CloseNotification id=1"}));
}

// A peer that sees the service's Notify (any unsandboxed peer may eavesdrop on a session bus
// that allows it, or guess the serial) answers it before the daemon does.
struct Forger {
    explicit Forger(const TestBus& bus) : client(bus.address()) {
        // sd-bus keeps eavesdropping rules from its own matches: ask the bus directly.
        EXPECT_TRUE(is_method_return(
            client.call({"org.freedesktop.DBus",
                         "/org/freedesktop/DBus",
                         "org.freedesktop.DBus",
                         "AddMatch",
                         {Value::s("eavesdrop=true,type='method_call',"
                                   "interface='org.freedesktop.Notifications',member='Notify'")}}),
            ""));
        EXPECT_GE(sd_bus_add_filter(client.raw(), nullptr, &Forger::on_message, this), 0);
    }
    static int on_message(sd_bus_message* call, void* userdata, sd_bus_error*) {
        if (!sd_bus_message_is_method_call(call, "org.freedesktop.Notifications", "Notify"))
            return 0;
        auto* self = static_cast<Forger*>(userdata);
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(call, &reply) >= 0) {
            sd_bus_message_append(reply, "u", std::uint32_t{77});
            if (sd_bus_send(self->client.raw(), reply, nullptr) >= 0) ++self->forged;
            sd_bus_message_unref(reply);
        }
        return 1;
    }
    BusClient client;
    int forged = 0;
};

TEST(OwnerTracking, a_forged_answer_from_a_third_peer_is_ignored) {
    Portal portal({"--hold-first", "1"});  // the daemon's own answer waits for SIGUSR1
    Forger forger(portal.bus);
    ping_service(forger.client);
    portal.client.start_call(add_notification_call(kApp, "forged"));
    ASSERT_TRUE(forger.client.process_until([&] { return forger.forged == 1; }, deadline_after()));
    ping_service(forger.client);  // the forged answer has been read
    ASSERT_TRUE(portal.daemon.wait_for_records(1));
    ping_service(portal.client);
    EXPECT_TRUE(portal.client.arrivals().empty()) << "answered by the forger";
    portal.daemon.process().send_signal(SIGUSR1);  // the daemon's answer is the one taken
    ASSERT_TRUE(portal.client.wait_for_arrivals(1));
    EXPECT_TRUE(is_method_return(portal.client.arrivals()[0].result, ""));

    // The daemon's ids keep counting as its own, the first one too.
    ASSERT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "real")), ""));
    ASSERT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "real")), ""));
    ASSERT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "forged")), ""));
    ASSERT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "real")), ""));
    probe(portal, "probe");
    EXPECT_EQ(id_calls(portal.daemon.records()),
              (std::vector<std::string>{"Notify replaces_id=2", "CloseNotification id=1",
                                        "CloseNotification id=3"}));
}

// What each daemon handed out (the Notify answers of its records) and the ids it was sent.
struct DaemonIds {
    std::set<std::uint32_t> issued;
    std::vector<std::uint32_t> received;
};

DaemonIds ids_of(const std::vector<std::string>& records) {
    DaemonIds ids;
    for (const auto& record : records) {
        if (record.starts_with("Notify ")) {
            const auto outcome = record.substr(record.rfind(" -> ") + 4);
            if (!outcome.empty() && outcome.front() >= '0' && outcome.front() <= '9')
                ids.issued.insert(static_cast<std::uint32_t>(std::stoul(outcome)));
        }
        for (const auto& call : id_calls({record})) ids.received.push_back(number_after(call, "="));
    }
    return ids;
}

// Two daemons take the name from each other every millisecond while pairs are added, updated
// and removed: an id only ever goes back to the daemon that issued it.
TEST(OwnerTracking, daemons_trading_the_name_are_never_sent_each_others_ids) {
    TestBus bus;
    FakeNotificationDaemon first(bus, {"--ids", "1000", "--retake-ms", "1"});
    FakeNotificationDaemon second(bus, {"--ids", "1000000", "--replace", "--retake-ms", "1"});
    ServiceProcess service(bus);
    BusClient client(bus.address());

    constexpr std::size_t kPairs = 32;
    constexpr std::size_t kRounds = 60;  // each: Add, Add, Remove of every pair
    const auto deadline = deadline_after(60s);
    std::size_t started = 0;
    for (std::size_t round = 0; round < kRounds && Clock::now() < deadline; ++round) {
        for (int step = 0; step < 3; ++step) {
            for (std::size_t pair = 0; pair < kPairs; ++pair) {
                const std::string id = "n" + std::to_string(pair);
                client.start_call(step < 2 ? add_notification_call(kApp, id)
                                           : remove_notification_call(kApp, id));
                ++started;
            }
        }
        ASSERT_TRUE(client.wait_for_arrivals(started, deadline));
    }
    EXPECT_EQ(started, kPairs * 3 * kRounds) << "the deadline cut the stream short";

    // Once a daemon has exited, everything it wrote has been read.
    for (auto* daemon : {&first, &second}) {
        daemon->process().send_signal(SIGTERM);
        EXPECT_EQ(daemon->process().wait_exit(), ExitStatus::exited(0));
    }
    const DaemonIds one = ids_of(first.records());
    const DaemonIds two = ids_of(second.records());
    EXPECT_FALSE(one.issued.empty());
    EXPECT_FALSE(two.issued.empty());
    std::size_t sent_back = 0;
    for (const auto& [mine, name] : {std::pair{&one, "first"}, std::pair{&two, "second"}}) {
        std::vector<std::uint32_t> foreign;
        for (std::uint32_t id : mine->received) {
            if (mine->issued.contains(id))
                ++sent_back;
            else
                foreign.push_back(id);
        }
        EXPECT_TRUE(foreign.empty()) << "the " << name << " daemon was sent " << foreign.size()
                                     << " ids it never issued, the first " << foreign.front();
    }
    EXPECT_GT(sent_back, 0u);
}

// A daemon played by the test: it owns the name (and lets others take it), keeps the Notify it
// receives until told to answer it, and answers CloseNotification at once.
struct HandDaemon {
    static constexpr std::uint32_t kTakeAndLetGo = 1 | 2 | 4;  // allow, replace, do not queue

    explicit HandDaemon(const TestBus& bus) : client(bus.address()) {
        EXPECT_GE(sd_bus_add_filter(client.raw(), nullptr, &HandDaemon::on_message, this), 0);
        EXPECT_EQ(client.request_name(kNotifications, kTakeAndLetGo), 1u);
    }
    ~HandDaemon() { sd_bus_message_unref(notify); }
    static int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<HandDaemon*>(userdata);
        if (sd_bus_message_is_method_call(m, kNotifications, "Notify")) {
            self->notify = sd_bus_message_ref(m);
            return 1;
        }
        if (sd_bus_message_is_method_call(m, kNotifications, "CloseNotification")) {
            std::uint32_t id = 0;
            EXPECT_GE(sd_bus_message_read(m, "u", &id), 0);
            self->closed.push_back(id);
            EXPECT_GE(sd_bus_reply_method_return(m, ""), 0);
            return 1;
        }
        return 0;
    }
    void answer_notify(std::uint32_t id) {
        ASSERT_NE(notify, nullptr);
        EXPECT_GE(sd_bus_reply_method_return(notify, "u", id), 0);
        notify = sd_bus_message_unref(notify);
    }
    BusClient client;
    sd_bus_message* notify = nullptr;
    std::vector<std::uint32_t> closed;
};

// The bus announces nine owner changes while one Notify waits: the daemon that received it and
// answers it still gave that id, however long ago it owned the name.
TEST(OwnerTracking, an_answer_after_nine_owner_changes_is_still_its_daemons) {
    TestBus bus;
    HandDaemon daemon(bus);
    ServiceProcess service(bus);
    BusClient client(bus.address());
    client.start_call(add_notification_call(kApp, "n1"));
    ASSERT_TRUE(
        daemon.client.process_until([&] { return daemon.notify != nullptr; }, deadline_after()));

    BusClient first(bus.address());
    BusClient second(bus.address());
    for (int change = 0; change < 9; ++change)
        EXPECT_EQ((change % 2 == 0 ? first : second)
                      .request_name(kNotifications, HandDaemon::kTakeAndLetGo),
                  1u);
    daemon.answer_notify(42);
    ASSERT_TRUE(client.wait_for_arrivals(1));
    EXPECT_TRUE(is_method_return(client.arrivals()[0].result, ""));

    // Once the daemon has its name back, removing the pair closes the id it gave.
    EXPECT_EQ(daemon.client.request_name(kNotifications, HandDaemon::kTakeAndLetGo), 1u);
    client.start_call(remove_notification_call(kApp, "n1"));
    EXPECT_TRUE(
        daemon.client.process_until([&] { return !daemon.closed.empty(); }, deadline_after(5s)))
        << "the id was not remembered";
    ASSERT_TRUE(client.wait_for_arrivals(2));
    EXPECT_TRUE(is_method_return(client.arrivals()[1].result, ""));
    EXPECT_EQ(daemon.closed, std::vector<std::uint32_t>{42});
}

// A peer that predicts the service's serials and answers its calls before whoever was asked:
// the bus driver (AddMatch, GetNameOwner) or the daemon (Notify). The predicted serials: the
// service's reply to a Ping has the last one it used, and the first AddNotification sends
// AddMatch, GetNameOwner and Notify, in that order, with the next three.
struct ForgedReply {
    const char* name;
    std::uint64_t serial_after_ping;  // 1 AddMatch, 2 GetNameOwner, 3 Notify
    const char* error;                // nullptr: a method return
    std::function<void(sd_bus_message*)> body;
};

void PrintTo(const ForgedReply& row, std::ostream* out) {
    *out << row.name;
}

class ForgedReplyTest : public testing::TestWithParam<ForgedReply> {};

// The last serial `peer`'s service has used: its reply to a Ping carries it.
std::uint64_t last_serial_of_service(BusClient& peer) {
    sd_bus_message* reply = nullptr;
    EXPECT_GE(sd_bus_call_method(peer.raw(), kPortalBusName, "/", "org.freedesktop.DBus.Peer",
                                 "Ping", nullptr, &reply, ""),
              0);
    std::uint64_t serial = 0;
    EXPECT_GE(sd_bus_message_get_cookie(reply, &serial), 0);
    sd_bus_message_unref(reply);
    return serial;
}

// Sends `service` a reply to its call of serial `serial`, from `peer`.
void send_forged_reply(BusClient& peer, const std::string& service, std::uint64_t serial,
                       const ForgedReply& forged) {
    // sd-bus makes replies only to calls: a stand-in call sealed with the predicted serial.
    sd_bus_message* call = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(peer.raw(), &call, service.c_str(), "/",
                                             "org.example.Forged", "Forged"),
              0);
    ASSERT_GE(sd_bus_message_seal(call, serial, 0), 0);
    sd_bus_message* reply = nullptr;
    if (forged.error != nullptr)
        ASSERT_GE(sd_bus_message_new_method_errorf(call, &reply, forged.error, "forged"), 0);
    else
        ASSERT_GE(sd_bus_message_new_method_return(call, &reply), 0);
    sd_bus_message_unref(call);
    ASSERT_GE(sd_bus_message_set_destination(reply, service.c_str()), 0);
    if (forged.body) forged.body(reply);
    ASSERT_GE(sd_bus_send(peer.raw(), reply, nullptr), 0);
    sd_bus_message_unref(reply);
}

TEST_P(ForgedReplyTest, is_ignored_and_the_call_waits_for_its_real_answer) {
    const ForgedReply& forged = GetParam();
    Portal portal({"--hold-first", "1"});  // the daemon's answer waits for SIGUSR1
    BusClient& peer = portal.client;
    const std::string service = ping_service(peer);
    const std::uint64_t last = last_serial_of_service(peer);

    // Queued right behind the call, so the service reads it before any real answer can come.
    peer.start_call(add_notification_call(kApp, "forged"));
    send_forged_reply(peer, service, last + forged.serial_after_ping, forged);
    ASSERT_TRUE(portal.daemon.wait_for_records(1));
    ping_service(peer);  // the forged reply has been read
    EXPECT_TRUE(peer.arrivals().empty())
        << "answered before the daemon: " << to_string(peer.arrivals()[0].result);

    portal.daemon.process().send_signal(SIGUSR1);
    ASSERT_TRUE(peer.wait_for_arrivals(1));
    EXPECT_TRUE(is_method_return(peer.arrivals()[0].result, ""));
    // The daemon's id was remembered as the daemon's, and the bus's word on owner changes stands.
    ASSERT_TRUE(is_method_return(peer.call(remove_notification_call(kApp, "forged")), ""));
    probe(portal, "probe");
    EXPECT_EQ(id_calls(portal.daemon.records()),
              (std::vector<std::string>{"CloseNotification id=1"}));
    EXPECT_EQ(portal.service.process().stdout_text().find("The bus refused"), std::string::npos)
        << portal.service.process().stdout_text();
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgedReplyTest,
    testing::Values(
        ForgedReply{"add_match_refused", 1, "org.freedesktop.DBus.Error.AccessDenied", {}},
        ForgedReply{"get_name_owner_names_the_forger", 2, nullptr,
                    [](sd_bus_message* reply) {
                        const char* me = nullptr;
                        ASSERT_GE(sd_bus_get_unique_name(sd_bus_message_get_bus(reply), &me), 0);
                        ASSERT_GE(sd_bus_message_append(reply, "s", me), 0);
                    }},
        ForgedReply{"notify_returns_an_id", 3, nullptr,
                    [](sd_bus_message* reply) {
                        ASSERT_GE(sd_bus_message_append(reply, "u", std::uint32_t{77}), 0);
                    }},
        ForgedReply{"notify_fails", 3, "org.freedesktop.DBus.Error.Failed", {}}),
    [](const testing::TestParamInfo<ForgedReply>& row) { return std::string(row.param.name); });

// A bus that refuses the subscription to owner changes: the service says so once, at the
// default level, and ids still go only to the daemon that issued them.
TEST(OwnerTracking, a_refused_match_rule_is_logged_once) {
    TestBus bus(
        deadline_after(),
        R"(<deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" send_member="AddMatch"/>)");
    FakeNotificationDaemon daemon(bus);
    ServiceProcess service(bus);
    BusClient client(bus.address());
    ASSERT_TRUE(is_method_return(client.call(add_notification_call(kApp, "n1")), ""));
    ASSERT_TRUE(is_method_return(client.call(add_notification_call(kApp, "n1")), ""));
    ASSERT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "n1")), ""));

    constexpr std::string_view kLine =
        " WARN sd_bus: The bus refused to report changes of the name's owner, so each answer "
        "from a connection other than the owner last heard of is checked with the bus. "
        "name=\"org.freedesktop.Notifications\" error=\"org.freedesktop.DBus.Error.AccessDenied: ";
    ASSERT_TRUE(service.process().wait_for_stdout(std::string(kLine)));
    const std::string text = service.process().stdout_text();
    EXPECT_EQ(text.find(kLine), text.rfind(kLine)) << "said more than once";
    ASSERT_TRUE(daemon.wait_for_records(3));
    EXPECT_EQ(id_calls(daemon.records()),
              (std::vector<std::string>{"Notify replaces_id=1", "CloseNotification id=2"}));
}

}  // namespace
}  // namespace pellarin::test
