// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// How calls reach the portal object: refusals with their exact error replies, argument lists
// wrapped in structures, and argument bodies no well-behaved front end would send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/bus_client.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"
#include "support/portal_with_fake_daemon.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

// A portal call sent to another path, or with another interface field (nullopt: none).
MethodCall portal_call_at(std::string member, std::vector<Value> args, std::string path,
                          std::optional<std::string> interface = kPortalInterface) {
    // Starts from the ordinary portal call, so only the path and the interface field differ from a
    // call that would succeed.
    MethodCall call = portal_call(std::move(member), std::move(args));
    call.path = std::move(path);
    call.interface = std::move(interface);
    return call;
}

// An empty a{sv}, the dictionary argument of an add with no content.
Value empty_dict() {
    return Value::vardict({});
}

// The daemon without flags: it answers every call at once.
using PortalWithPlainDaemon = PortalWithFakeDaemon;

// One table row: name labels a failure through SCOPED_TRACE, and error and message are the exact
// reply expected for call.
struct Refusal {
    std::string name;
    MethodCall call;
    std::string error;
    std::string message;
};

// Rows cover four kinds of refusal. Wrong argument types or counts give InvalidArgs, whose message
// shows the expected signature as one structure, (ss) or (ssa{sv}). Member names are matched with
// exact case, so addNotification is unknown. The paths / and /org/freedesktop/portal, on the way
// to the portal node, report UnknownInterface, while paths below or beside it report
// UnknownObject. A call without any interface field fails with Failed, even for Ping.
std::vector<Refusal> refusals() {
    const std::string unknown_method = "org.freedesktop.DBus.Error.UnknownMethod";
    const std::string unknown_interface = "org.freedesktop.DBus.Error.UnknownInterface";
    const std::string unknown_object = "org.freedesktop.DBus.Error.UnknownObject";
    const auto s = [](const char* text) { return Value::s(text); };
    return {
        {"remove_with_three_strings", portal_call("RemoveNotification", {s(kApp), s("a"), s("b")}),
         kInvalidArgs, "Signature mismatch: got `sss`, expected `(ss)`"},
        {"remove_with_one_string", portal_call("RemoveNotification", {s(kApp)}), kInvalidArgs,
         "Signature mismatch: got `s`, expected `(ss)`"},
        {"remove_without_arguments", portal_call("RemoveNotification", {}), kInvalidArgs,
         "Signature mismatch: got ``, expected `(ss)`"},
        {"remove_with_a_number", portal_call("RemoveNotification", {s(kApp), Value::u(1)}),
         kInvalidArgs, "Signature mismatch: got `su`, expected `(ss)`"},
        {"remove_with_two_structures",
         portal_call("RemoveNotification",
                     {Value::structure({s(kApp)}), Value::structure({s("a")})}),
         kInvalidArgs, "Signature mismatch: got `(s)(s)`, expected `(ss)`"},
        {"remove_with_an_object_path", portal_call("RemoveNotification", {s(kApp), Value::o("/a")}),
         kInvalidArgs, "Signature mismatch: got `so`, expected `(ss)`"},
        {"add_without_arguments", portal_call("AddNotification", {}), kInvalidArgs,
         "Signature mismatch: got ``, expected `(ssa{sv})`"},
        {"add_without_a_dictionary", portal_call("AddNotification", {s(kApp), s("a")}),
         kInvalidArgs, "Signature mismatch: got `ss`, expected `(ssa{sv})`"},
        {"add_with_a_string_dictionary",
         portal_call(
             "AddNotification",
             {s(kApp), s("a"), Value::array("{ss}", {Value::dict_entry(s("title"), s("x"))})}),
         kInvalidArgs, "Signature mismatch: got `ssa{ss}`, expected `(ssa{sv})`"},
        {"add_with_an_extra_argument",
         portal_call("AddNotification", {s(kApp), s("a"), empty_dict(), s("extra")}), kInvalidArgs,
         "Signature mismatch: got `ssa{sv}s`, expected `(ssa{sv})`"},
        {"add_with_a_partly_wrapped_list",
         portal_call("AddNotification", {Value::structure({s(kApp), s("a")}), empty_dict()}),
         kInvalidArgs, "Signature mismatch: got `(ss)a{sv}`, expected `(ssa{sv})`"},
        {"member_in_other_letter_case",
         portal_call("addNotification", {s(kApp), s("a"), empty_dict()}), unknown_method,
         "Unknown method 'addNotification'"},
        {"member_in_capitals", portal_call("REMOVENOTIFICATION", {s(kApp), s("a")}), unknown_method,
         "Unknown method 'REMOVENOTIFICATION'"},
        {"member_of_another_portal", portal_call("UpdateNotification", {}), unknown_method,
         "Unknown method 'UpdateNotification'"},
        {"portal_interface_on_the_parent_node",
         portal_call_at("AddNotification", {s(kApp), s("a"), empty_dict()},
                        "/org/freedesktop/portal"),
         unknown_interface, "Unknown interface 'org.freedesktop.impl.portal.Notification'"},
        {"portal_interface_on_the_root_node",
         portal_call_at("RemoveNotification", {s(kApp), s("a")}, "/"), unknown_interface,
         "Unknown interface 'org.freedesktop.impl.portal.Notification'"},
        {"path_below_the_portal_node",
         portal_call_at("AddNotification", {s(kApp), s("a"), empty_dict()},
                        "/org/freedesktop/portal/desktop/extra"),
         unknown_object, "Unknown object '/org/freedesktop/portal/desktop/extra'"},
        {"path_beside_the_tree", portal_call_at("RemoveNotification", {s(kApp), s("a")}, "/com"),
         unknown_object, "Unknown object '/com'"},
        {"path_of_a_prefix_segment",
         portal_call_at("RemoveNotification", {s(kApp), s("a")}, "/org/freedesktop/port"),
         unknown_object, "Unknown object '/org/freedesktop/port'"},
        {"no_interface_field",
         portal_call_at("AddNotification", {s(kApp), s("a"), empty_dict()}, kPortalPath,
                        std::nullopt),
         "org.freedesktop.DBus.Error.Failed", "Missing interface"},
        {"no_interface_field_for_a_standard_member",
         portal_call_at("Ping", {}, kPortalPath, std::nullopt), "org.freedesktop.DBus.Error.Failed",
         "Missing interface"},
        {"another_portal_interface",
         portal_call_at("AddNotification", {s(kApp), s("a"), empty_dict()}, kPortalPath,
                        "org.freedesktop.impl.portal.Screenshot"),
         unknown_interface, "Unknown interface 'org.freedesktop.impl.portal.Screenshot'"},
        {"portal_interface_in_other_letter_case",
         portal_call_at("RemoveNotification", {s(kApp), s("a")}, kPortalPath,
                        "org.freedesktop.impl.portal.notification"),
         unknown_interface, "Unknown interface 'org.freedesktop.impl.portal.notification'"},
    };
}

// All rows share one service and one daemon, so a refusal that reached the daemon or the log would
// show up in the counts checked after the last row.
TEST(Dispatch, refused_calls_get_their_error_and_run_no_operation) {
    PortalWithPlainDaemon portal;
    for (const Refusal& row : refusals()) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(is_error_reply(portal.client.call(row.call), row.error, row.message));
    }

    // A call that does run logs and reaches the daemon; nothing refused did either before it.
    EXPECT_TRUE(is_method_return(
        portal.client.call(add_notification_call("org.example.After", "after")), ""));
    // Waiting for the daemon's record and the service's log line first makes the counts below
    // final for the valid call. One record and one event mean that no earlier refusal got through.
    ASSERT_TRUE(portal.daemon.process().wait_for_stdout("app_name=\"org.example.After\""));
    ASSERT_TRUE(portal.service.process().wait_for_stdout(" id=after keys=[]\n"));
    EXPECT_EQ(portal.daemon.records().size(), 1u);
    EXPECT_EQ(
        portal_events(portal.service.process()),
        std::vector<std::string>{"AddNotification app_id=org.example.After id=after keys=[]"});
}

// Arguments wrapped once or twice in structures behave like flat ones. Each add carries its own
// title, so the daemon records can be told apart by summary.
TEST(Dispatch, argument_lists_wrapped_in_structures_are_accepted) {
    PortalWithPlainDaemon portal;
    const auto s = [](const char* text) { return Value::s(text); };
    const auto title = [](const char* text) { return Value::vardict({{"title", Value::s(text)}}); };

    EXPECT_TRUE(
        is_method_return(portal.client.call(portal_call(
                             "AddNotification",
                             {Value::structure({s(kApp), s("once"), title("in one structure")})})),
                         ""));
    EXPECT_TRUE(is_method_return(
        portal.client.call(portal_call(
            "AddNotification",
            {Value::structure({Value::structure({s(kApp), s("twice"), title("in two")})})})),
        ""));
    // The removes name the ids used by the adds, in the same wrapped forms.
    EXPECT_TRUE(
        is_method_return(portal.client.call(portal_call("RemoveNotification",
                                                        {Value::structure({s(kApp), s("once")})})),
                         ""));
    EXPECT_TRUE(is_method_return(
        portal.client.call(portal_call(
            "RemoveNotification", {Value::structure({Value::structure({s(kApp), s("twice")})})})),
        ""));

    // The plain daemon numbers notifications 1, 2 in call order, so "once" gets 1 and "twice" gets
    // 2. Each remove then closes the id its own add received: once closes 1, and twice closes 2.
    ASSERT_TRUE(portal.daemon.wait_for_records(4));
    const auto records = portal.daemon.records();
    EXPECT_EQ(records[0],
              R"(Notify sig=susssasa{sv}i app_name="org.example.App" replaces_id=0 app_icon="" )"
              R"(summary="in one structure" body="" actions=[] hints={"urgency":y:1} )"
              R"(expire_timeout=-1 -> 1)");
    EXPECT_EQ(
        records[1],
        R"(Notify sig=susssasa{sv}i app_name="org.example.App" replaces_id=0 app_icon="" )"
        R"(summary="in two" body="" actions=[] hints={"urgency":y:1} expire_timeout=-1 -> 2)");
    EXPECT_EQ(records[2], "CloseNotification sig=u id=1 -> ok");
    EXPECT_EQ(records[3], "CloseNotification sig=u id=2 -> ok");
    // The last removal's log line is awaited so that all four events are in the log before it is
    // read.
    ASSERT_TRUE(portal.service.process().wait_for_stdout(
        "RemoveNotification app_id=org.example.App id=twice\n"));
    EXPECT_EQ(portal_events(portal.service.process()),
              (std::vector<std::string>{
                  R"(AddNotification app_id=org.example.App id=once keys=["title"])",
                  R"(AddNotification app_id=org.example.App id=twice keys=["title"])",
                  "RemoveNotification app_id=org.example.App id=once",
                  "RemoveNotification app_id=org.example.App id=twice"}));
}

// Wraps inner in depth variants: depth 3 on a string gives v(v(v(s))). A title given this way is
// not taken, so its row expects an empty summary.
Value nested_variant(int depth, Value inner) {
    for (int i = 0; i < depth; ++i) inner = Value::v(std::move(inner));
    return inner;
}

// Returns depth + 1 dictionaries, each holding the next under title. Depth 14 gives 15 levels,
// with "deep" in the innermost one.
Value nested_dict(int depth) {
    Value inner = Value::vardict({{"title", Value::s("deep")}});
    for (int i = 0; i < depth; ++i) inner = Value::vardict({{"title", std::move(inner)}});
    return inner;
}

// One odd body: its entries and the summary the daemon must receive, which is "" when no usable
// title is found.
struct OddBody {
    std::string name;
    std::vector<std::pair<std::string, Value>> entries;
    std::string summary;  // what reaches the daemon as the title
};

// Several rows put title after the odd entries, so the summary shows that those values did not
// stop the dictionary from being read. every_type holds each basic type at an extreme value (255,
// INT64_MIN, UINT64_MAX, -0.0, an empty signature).
std::vector<OddBody> odd_bodies() {
    std::vector<std::pair<std::string, Value>> every_type{
        {"y", Value::y(255)},       {"b", Value::b(false)},
        {"n", Value::n(-32768)},    {"q", Value::q(65535)},
        {"i", Value::i(-1)},        {"u", Value::u(4294967295u)},
        {"x", Value::x(INT64_MIN)}, {"t", Value::t(UINT64_MAX)},
        {"d", Value::d(-0.0)},      {"o", Value::o("/")},
        {"g", Value::g("")},        {"title", Value::s("after all types")}};
    std::vector<std::pair<std::string, Value>> many_keys;
    // Keys key0 to key999, each with its index as a u value, then title.
    for (int i = 0; i < 1000; ++i) many_keys.emplace_back("key" + std::to_string(i), Value::u(i));
    many_keys.emplace_back("title", Value::s("among many"));
    // 100 KiB, used as the title, the body and even a key.
    const std::string huge(100 * 1024, 'x');

    return {
        {"nested_variants", {{"title", nested_variant(3, Value::s("hidden"))}}, ""},
        {"deeply_nested_variants", {{"title", nested_variant(30, Value::s("hidden"))}}, ""},
        {"deeply_nested_dictionaries", {{"body", nested_dict(14)}, {"title", Value::s("t")}}, "t"},
        {"arrays_of_dictionaries",
         {{"buttons",
           Value::array("a{sv}", {Value::vardict({{"label", Value::s("A")}}), Value::vardict({}),
                                  Value::vardict({{"x", Value::v(Value::u(1))}})})},
          {"title", Value::s("buttons")}},
         "buttons"},
        {"empty_containers",
         {{"as", Value::strings({})},
          {"a{sv}", Value::vardict({})},
          {"aay", Value::array("ay", {})},
          {"a(sv)", Value::array("(sv)", {})}},
         ""},
        {"structures",
         {{"icon", Value::sv("file-descriptor", Value::v(Value::s("x")))},
          {"title", Value::structure({Value::s("not"), Value::s("a string")})},
          {"body", Value::structure({Value::structure({Value::i(1)}), Value::strings({"a"})})}},
         ""},
        {"empty_strings",
         {{"", Value::s("")}, {"title", Value::s("")}, {"body", Value::s("")}},
         ""},
        {"every_basic_type", every_type, "after all types"},
        {"huge_strings",
         {{"title", Value::s(huge)}, {"body", Value::s(huge)}, {huge, Value::s(huge)}},
         huge},
        {"many_keys", many_keys, "among many"},
    };
}

// Each row is added under its own id, its name, so the daemon's i-th record belongs to row i.
// Waiting for i + 1 records before reading index i keeps the check from racing the service.
TEST(Dispatch, odd_dictionary_values_are_skipped_and_the_service_keeps_serving) {
    PortalWithPlainDaemon portal;
    const auto bodies = odd_bodies();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const OddBody& row = bodies[i];
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(is_method_return(
            portal.client.call(add_notification_call(kApp, row.name, row.entries)), ""));
        ASSERT_TRUE(portal.daemon.wait_for_records(i + 1));
        // Only the summary field is compared. The record is cut to 300 characters in the failure
        // message because huge_strings makes it very long.
        EXPECT_TRUE(portal.daemon.records()[i].find(" summary=" + c_quoted(row.summary) + " ") !=
                    std::string::npos)
            << portal.daemon.records()[i].substr(0, 300);
    }

    // A file descriptor in a variant: the service accepts descriptors, and skips this one.
    MethodCall with_descriptor =
        portal_call("AddNotification", {Value::s(kApp), Value::s("descriptor")});
    // Builds the dictionary with sd-bus directly: two entries, icon holding a file descriptor
    // (type h) and title holding the string "fd". The record below expects an empty app_icon and
    // the summary fd.
    with_descriptor.customize = [](sd_bus_message* m) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_GE(sd_bus_message_append(m, "a{sv}", 2, "icon", "h", fd, "title", "s", "fd"), 0);
        close(fd);  // sd-bus appended a duplicate
    };
    EXPECT_TRUE(is_method_return(portal.client.call(with_descriptor), ""));
    // This add comes after all rows, so the last record is its own.
    ASSERT_TRUE(portal.daemon.wait_for_records(bodies.size() + 1));
    EXPECT_TRUE(portal.daemon.records().back().find(R"( app_icon="" summary="fd" )") !=
                std::string::npos)
        << portal.daemon.records().back();

    // Still up and answering.
    EXPECT_TRUE(
        is_method_return(portal.client.call(remove_notification_call(kApp, "huge_strings")), ""));
    // A deadline of now polls without waiting: no exit status means the service is still running
    // after all rows.
    EXPECT_FALSE(portal.service.process().wait_exit(Clock::now()).has_value());
    // The many_keys event lists the keys it saw. Counting each quoted key prefix checks that all
    // 1000 are logged, together with key999, the last one, and title.
    const std::string many = "AddNotification app_id=org.example.App id=many_keys keys=[";
    ASSERT_TRUE(portal.service.process().wait_for_stdout(many));
    for (const std::string& event : portal_events(portal.service.process())) {
        if (!event.starts_with(many)) continue;
        std::size_t keys = 0;
        // The search resumes one past each match. The quoted prefix cannot overlap itself, so each
        // key counts once.
        for (auto at = event.find("\"key"); at != std::string::npos;
             at = event.find("\"key", at + 1))
            ++keys;
        EXPECT_EQ(keys, 1000u);
        EXPECT_NE(event.find("\"key999\""), std::string::npos);
        EXPECT_NE(event.find("\"title\""), std::string::npos);
    }
}

}  // namespace
}  // namespace pellarin::test
