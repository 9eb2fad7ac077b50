// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The fixtures the integration tests stand on, shown working (and how to use them).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

// A local copy of the daemon's bus name; this file does not include portal_calls.hpp.
constexpr const char* kNotifications = "org.freedesktop.Notifications";

// Arguments follow Notify's signature susssasa{sv}i: app name, replaces_id 0, empty icon,
// `summary`, empty body, no actions, hints with urgency byte 1, and expire timeout -1.
MethodCall notify_call(std::string summary = "Hi") {
    return {.destination = kNotifications,
            .path = "/org/freedesktop/Notifications",
            .interface = kNotifications,
            .member = "Notify",
            .args = {Value::s("org.example.App"), Value::u(0), Value::s(""),
                     Value::s(std::move(summary)), Value::s(""), Value::strings({}),
                     Value::vardict({{"urgency", Value::y(1)}}), Value::i(-1)}};
}

// CloseNotification takes the id as its only argument, a u.
MethodCall close_call(std::uint32_t id) {
    return {.destination = kNotifications,
            .path = "/org/freedesktop/Notifications",
            .interface = kNotifications,
            .member = "CloseNotification",
            .args = {Value::u(id)}};
}

// The directory path is saved outside the scope so its removal can be checked after the bus is
// destroyed.
TEST(TestBusTest, serves_clients_until_killed_and_cleans_up) {
    std::filesystem::path directory;
    {
        TestBus bus;
        directory = bus.directory();
        BusClient client(bus.address());
        EXPECT_TRUE(client.unique_name().starts_with(":"));
        EXPECT_EQ(client.connection_unix_pid("org.freedesktop.DBus"),
                  static_cast<std::uint32_t>(bus.pid()));

        // Once the bus is killed a new client cannot connect, and BusClient reports that as
        // std::system_error.
        bus.kill();
        EXPECT_THROW(BusClient{bus.address()}, std::system_error);
    }
    EXPECT_FALSE(std::filesystem::exists(directory));
}

// The watcher waits for the name rather than checking at once, since it learns of ownership
// changes through the bus.
TEST(BusClientTest, holds_and_releases_a_name) {
    TestBus bus;
    BusClient holder(bus.address());
    BusClient watcher(bus.address());
    EXPECT_EQ(holder.request_name("org.example.Held", 4), 1u);  // primary owner
    ASSERT_TRUE(watcher.wait_for_name("org.example.Held"));
    EXPECT_EQ(watcher.get_name_owner("org.example.Held"), holder.unique_name());
    EXPECT_EQ(holder.release_name("org.example.Held"), 1u);
    ASSERT_TRUE(watcher.wait_for_name_gone("org.example.Held"));
    EXPECT_EQ(watcher.get_name_owner("org.example.Held"), std::nullopt);
}

// The summary holds a quote and a newline to show that records escape them; records come in the
// order the calls arrived.
TEST(FakeNotificationDaemonTest, records_each_call_exactly_as_received) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus);
    BusClient client(bus.address());

    EXPECT_EQ(client.call(notify_call("Hi \"you\"\n")).u32(), 1u);
    EXPECT_TRUE(is_method_return(client.call(close_call(1)), ""));
    ASSERT_TRUE(daemon.wait_for_records(2));
    EXPECT_EQ(daemon.records()[0],
              R"(Notify sig=susssasa{sv}i app_name="org.example.App" replaces_id=0 app_icon="" )"
              R"(summary="Hi \"you\"\n" body="" actions=[] hints={"urgency":y:1} )"
              R"(expire_timeout=-1 -> 1)");
    EXPECT_EQ(daemon.records()[1], "CloseNotification sig=u id=1 -> ok");
}

// One table row: the test's name, the daemon's flags, which call to make, the reply as to_string
// prints it, and the text a record ends with after " -> ".
struct ScriptedReply {
    std::string name;
    std::vector<std::string> flags;
    bool close;  // CloseNotification(1) instead of Notify
    std::string reply;
    std::string record_outcome;
};

// Lets gtest print a row by its name alone when a row fails.
void PrintTo(const ScriptedReply& row, std::ostream* out) {
    *out << row.name;
}

class ScriptedReplyTest : public testing::TestWithParam<ScriptedReply> {};

// Every row gets a fresh bus and daemon, so flags never carry over between rows.
TEST_P(ScriptedReplyTest, answers_and_records_as_scripted) {
    const ScriptedReply& row = GetParam();
    TestBus bus;
    FakeNotificationDaemon daemon(bus, row.flags);
    BusClient client(bus.address());

    EXPECT_EQ(to_string(client.call(row.close ? close_call(1) : notify_call())), row.reply);
    ASSERT_TRUE(daemon.wait_for_records(1));
    EXPECT_TRUE(daemon.records()[0].ends_with(" -> " + row.record_outcome)) << daemon.records()[0];
}

// The error text after the colon becomes an s body; signature s and --close-reply-body send sample
// values, "x" and u 7. The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Flags, ScriptedReplyTest,
    testing::Values(ScriptedReply{"plain_notify", {}, false, "return sig=u (1)", "1"},
                    ScriptedReply{"id_zero", {"--ids", "0"}, false, "return sig=u (0)", "0"},
                    ScriptedReply{"notify_error_without_message",
                                  {"--notify-error", "org.example.Broken"},
                                  false,
                                  "error org.example.Broken sig= ()",
                                  "error org.example.Broken"},
                    ScriptedReply{"notify_error_with_message",
                                  {"--notify-error", "org.example.Broken:it \"broke\""},
                                  false,
                                  R"(error org.example.Broken sig=s ("it \"broke\""))",
                                  R"(error org.example.Broken "it \"broke\"")"},
                    ScriptedReply{"notify_reply_of_another_signature",
                                  {"--notify-reply-signature", "s"},
                                  false,
                                  R"(return sig=s ("x"))",
                                  R"(reply sig=s ("x"))"},
                    ScriptedReply{
                        "delayed_notify", {"--delay-ms", "5"}, false, "return sig=u (1)", "1"},
                    ScriptedReply{"plain_close", {}, true, "return sig= ()", "ok"},
                    ScriptedReply{"close_reply_with_a_body",
                                  {"--close-reply-body"},
                                  true,
                                  "return sig=u (7)",
                                  "reply sig=u (7)"},
                    ScriptedReply{"close_error_without_message",
                                  {"--close-error", "org.example.Gone"},
                                  true,
                                  "error org.example.Gone sig= ()",
                                  "error org.example.Gone"}),
    [](const testing::TestParamInfo<ScriptedReply>& row) { return row.param.name; });

// A call with no interface field still reaches CloseNotification and gets an empty reply.
TEST(BusClientTest, can_leave_out_the_interface_field) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus);
    BusClient client(bus.address());
    MethodCall call = close_call(4);
    call.interface.reset();
    EXPECT_TRUE(is_method_return(client.call(call), ""));
}

// The scripted ids are used in order, 5 then 3; the third call gets 6, one above the largest
// scripted id.
TEST(FakeNotificationDaemonTest, continues_after_the_scripted_ids) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--ids", "5,3"});
    BusClient client(bus.address());
    EXPECT_EQ(client.call(notify_call()).u32(), 5u);
    EXPECT_EQ(client.call(notify_call()).u32(), 3u);
    EXPECT_EQ(client.call(notify_call()).u32(), 6u);
}

// call_concurrently returns replies in the order they arrived, each with the index of its call.
// Ids follow arrival, so "first" gets 1, but with two calls held the second is answered first.
TEST(FakeNotificationDaemonTest, hold_answers_in_reverse_order_of_arrival) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--hold", "2"});
    BusClient client(bus.address());

    const auto arrivals = client.call_concurrently({notify_call("first"), notify_call("second")});
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].index, 1u);
    EXPECT_EQ(arrivals[0].result.u32(), 2u);
    EXPECT_EQ(arrivals[1].index, 0u);
    EXPECT_EQ(arrivals[1].result.u32(), 1u);
}

// The daemon exits instead of answering, so the bus replies NoReply for it. It still writes the
// record, ending " -> exit", and exits with status 0.
TEST(FakeNotificationDaemonTest, exit_after_leaves_the_call_unanswered) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus, {"--exit-after", "1"});
    BusClient client(bus.address());

    EXPECT_EQ(client.call(notify_call()).error_name, "org.freedesktop.DBus.Error.NoReply");
    EXPECT_EQ(daemon.process().wait_exit(), ExitStatus::exited(0));
    EXPECT_TRUE(daemon.records()[0].ends_with(" -> exit"));
}

// The bus, not the test, starts the daemon here, so its records go to a file that is read directly
// rather than from a child's stdout.
TEST(FakeNotificationDaemonTest, is_started_by_activation_on_the_first_call) {
    TestBus bus;
    const auto records = bus.directory() / "records";
    bus.write_service_file(kNotifications,
                           {fake_notification_daemon_path(), "--record-file", records.native()});
    BusClient client(bus.address());
    EXPECT_FALSE(client.name_has_owner(kNotifications));

    EXPECT_EQ(client.call(notify_call()).u32(), 1u);
    // The record is written before the reply is sent.
    std::ifstream file(records);
    std::stringstream text;
    text << file.rdbuf();
    ASSERT_EQ(record_lines(text.str()).size(), 1u) << text.str();
    EXPECT_TRUE(record_lines(text.str())[0].starts_with("Notify sig=susssasa{sv}i "));
}

// The variable and the ignored SIGINT are set in the test process only while the child starts, and
// both are restored after.
TEST(ChildProcessTest, starts_with_a_clean_environment_and_default_signals) {
    ::setenv("PELLARIN_SELFTEST_LEAK", "1", 1);
    // A runner started in the background ignores SIGINT; the child must not inherit that.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &previous);
    // exec makes sleep take the shell's place, so SIGINT reaches the process whose exit is
    // checked.
    ChildProcess child({.argv = {"sh", "-c",
                                 "echo \"FOO=$FOO LEAK=${PELLARIN_SELFTEST_LEAK-unset}\"; "
                                 "exec sleep 1000"},
                        .env = {{"FOO", "bar"}}});
    sigaction(SIGINT, &previous, nullptr);
    ::unsetenv("PELLARIN_SELFTEST_LEAK");

    // LEAK=unset shows the child got only the given environment; death by SIGINT below shows the
    // ignored disposition was reset.
    ASSERT_TRUE(child.wait_for_stdout("FOO=bar LEAK=unset\n"));
    child.send_signal(SIGINT);
    EXPECT_EQ(child.wait_exit(), ExitStatus::killed_by(SIGINT));
}

// The trap kills the sleep, which ends `wait`, and then echoes to the closed pipe; that write
// raises SIGPIPE, which ends the shell.
TEST(ChildProcessTest, closing_the_stdout_reader_breaks_the_childs_pipe) {
    ChildProcess child({.argv = {"sh", "-c",
                                 "sleep 1000 & s=$!; trap 'kill $s; echo second' USR1; "
                                 "echo first; wait"}});
    ASSERT_TRUE(child.wait_for_stdout("first\n"));
    child.close_stdout_reader();
    child.send_signal(SIGUSR1);
    EXPECT_EQ(child.wait_exit(), ExitStatus::killed_by(SIGPIPE));
}

}  // namespace
}  // namespace pellarin::test
