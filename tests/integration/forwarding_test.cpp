// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Notification forwarding seen from outside: what AddNotification and RemoveNotification send
// to the notification daemon, what they log, and what the caller gets back when the daemon
// fails, is missing, or answers late.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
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

using Entries = std::vector<std::pair<std::string, Value>>;

// The Notify record the fake daemon writes for one forwarded notification.
std::string notify_record(std::string_view app_name, std::string_view icon,
                          std::string_view summary, std::string_view body, int urgency,
                          std::string_view outcome, std::uint32_t replaces_id = 0) {
    // Builds one line in the fake daemon's record format, so tests can compare records whole.
    // `outcome` is the text after the arrow: the id the daemon answered, as decimal text, or an
    // error. Every record built here has empty actions and expire_timeout -1. Example:
    // notify_record(kApp, "", "one", "", 1, "1") gives `Notify sig=susssasa{sv}i
    // app_name="org.example.App" replaces_id=0 app_icon="" summary="one" body="" actions=[]
    // hints={"urgency":y:1} expire_timeout=-1 -> 1`.
    return "Notify sig=susssasa{sv}i app_name=" + c_quoted(app_name) +
           " replaces_id=" + std::to_string(replaces_id) + " app_icon=" + c_quoted(icon) +
           " summary=" + c_quoted(summary) + " body=" + c_quoted(body) +
           " actions=[] hints={\"urgency\":y:" + std::to_string(urgency) +
           "} expire_timeout=-1 -> " + std::string(outcome);
}

// A record cut down to the call and what names its notification:
// `Notify app_name="..."` or `CloseNotification id=N`.
std::string call_of(std::string_view record) {
    // Keeps the first word (the method), then scans the space-separated tokens for ones that begin
    // with `app_name=` or `id=`. `replaces_id=` and `sig=` do not begin that way, so they are
    // dropped. Example: `CloseNotification sig=u id=5 -> ok` becomes `CloseNotification id=5`.
    // Tokens are split at every space, so an app name holding a space would be cut there; the app
    // names in these tests have none.
    std::string out(record.substr(0, record.find(' ')));
    // `at` steps to one past each space; after the last token it reaches `record.size() + 1`,
    // which ends the loop.
    for (std::size_t at = 0; at < record.size();) {
        std::size_t end = record.find(' ', at);
        if (end == std::string_view::npos) end = record.size();
        const std::string_view token = record.substr(at, end - at);
        if (token.starts_with("app_name=") || token.starts_with("id=")) {
            out += ' ';
            out += token;
        }
        at = end + 1;
    }
    return out;
}

// The prefix and the trailing newline make the match a whole logged event, so a longer event that
// only begins with `event` does not end the wait.
testing::AssertionResult wait_for_event(const ChildProcess& service, const std::string& event) {
    return service.wait_for_stdout(std::string(kPortalEventPrefix) + event + "\n");
}

// Waits until the service has logged `event` (a whole line) `count` times.
testing::AssertionResult wait_for_events(const ChildProcess& service, const std::string& event,
                                         std::size_t count) {
    // Counts non-overlapping occurrences of the whole line, stepping past each match by its
    // length. The racing test uses this to see two identical AddNotification events, which a
    // single-event wait cannot tell apart from one.
    const std::string line = std::string(kPortalEventPrefix) + event + "\n";
    return service.wait_for_stdout(
        [&](std::string_view text) {
            std::size_t seen = 0;
            for (auto at = text.find(line); at != std::string_view::npos;
                 at = text.find(line, at + line.size()))
                ++seen;
            return seen >= count;
        },
        deadline_after(), std::to_string(count) + " times: " + event);
}

// The calls `daemon` received before a probe notification sent now. Whatever an earlier portal
// call sent the daemon went out on the service's one connection before the probe, so this shows
// it without waiting for an absence.
std::vector<std::string> calls_before_probe(BusClient& client, FakeNotificationDaemon& daemon,
                                            const ChildProcess& service) {
    // Answered or not, the probe is recorded.
    client.call(add_notification_call("org.example.Probe", "probe"));
    // The wait is on the daemon's own output rather than on the call's reply, so it also holds for
    // daemons set up to fail or refuse.
    EXPECT_TRUE(daemon.process().wait_for_stdout("app_name=\"org.example.Probe\""));
    // The probe's log line comes after every earlier one: afterwards the log is complete too.
    EXPECT_TRUE(
        wait_for_event(service, "AddNotification app_id=org.example.Probe id=probe keys=[]"));
    // Walks the records in order and stops at the first probe Notify. Anything the daemon records
    // after the probe is ignored, and each earlier record is reduced with call_of. If no probe is
    // found, the failure is reported and every record is returned.
    std::vector<std::string> calls;
    for (const auto& record : daemon.records()) {
        if (call_of(record) == "Notify app_name=\"org.example.Probe\"") return calls;
        calls.push_back(call_of(record));
    }
    ADD_FAILURE() << "the probe was not recorded";
    return calls;
}

// The shared set-up, with the probe that shows what reached its daemon.
struct PortalWithDaemon : PortalWithFakeDaemon {
    using PortalWithFakeDaemon::PortalWithFakeDaemon;

    // Runs the probe against this fixture's own client, daemon and service. Tests that bring in a
    // second daemon call the free function with that daemon instead.
    std::vector<std::string> calls_before_probe() {
        return test::calls_before_probe(client, daemon, service.process());
    }
};

// A dictionary with no entries gives empty icon, summary and body, urgency 1 and replaces_id 0.
// The daemon answers 1, its first id.
TEST(Forwarding, an_empty_dictionary_sends_the_defaults_and_logs_no_keys) {
    PortalWithDaemon portal;
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "n1")), ""));

    ASSERT_TRUE(portal.daemon.wait_for_records(1));
    EXPECT_EQ(portal.daemon.records(),
              std::vector<std::string>{
                  R"(Notify sig=susssasa{sv}i app_name="org.example.App" replaces_id=0 )"
                  R"(app_icon="" summary="" body="" actions=[] hints={"urgency":y:1} )"
                  R"(expire_timeout=-1 -> 1)"});
    ASSERT_TRUE(wait_for_event(portal.service.process(),
                               "AddNotification app_id=org.example.App id=n1 keys=[]"));
    // Read after the wait above, so it shows that the single Add logged exactly one event.
    EXPECT_EQ(portal_events(portal.service.process()).size(), 1u);
}

// One row of the mapping table: the entries sent and the icon, summary, body and urgency the
// daemon should receive. Each row uses its own name as the id, so no row replaces another and
// every record has replaces_id 0.
struct Mapping {
    std::string name;  // also the notification id sent
    Entries entries;
    std::string icon;
    std::string summary;
    std::string body;
    int urgency;
};

std::vector<Mapping> mappings() {
    // Wraps one value as the only entry, under the key "priority".
    const auto priority = [](Value value) { return Entries{{"priority", std::move(value)}}; };
    // The names are wrapped in an extra variant, unlike `themed` below, which puts the string
    // array straight in the variant.
    const auto serialized_icon =
        Value::sv("themed", Value::v(Value::strings({"dialog-information", "dialog"})));
    const auto themed = [](Value names) { return Value::sv("themed", std::move(names)); };
    // As the rows expect, only the exact strings "low", "normal", "high" and "urgent" choose the
    // urgency (0, 1, 2, 2). Any other text, case or type gives 1. A plain string icon passes as it
    // is. ("themed", as) gives its first name, and every other icon shape gives "". Title and body
    // count only as strings. When a key repeats, its last value wins, even when that value is not
    // a string and so counts for nothing.
    return {
        {"priority_low", priority(Value::s("low")), "", "", "", 0},
        {"priority_normal", priority(Value::s("normal")), "", "", "", 1},
        {"priority_high", priority(Value::s("high")), "", "", "", 2},
        {"priority_urgent", priority(Value::s("urgent")), "", "", "", 2},
        {"priority_empty", priority(Value::s("")), "", "", "", 1},
        {"priority_High", priority(Value::s("High")), "", "", "", 1},
        {"priority_URGENT", priority(Value::s("URGENT")), "", "", "", 1},
        {"priority_critical", priority(Value::s("critical")), "", "", "", 1},
        {"priority_low_with_a_space", priority(Value::s("low ")), "", "", "", 1},
        {"priority_as_u32", priority(Value::u(2)), "", "", "", 1},
        {"priority_as_byte", priority(Value::y(0)), "", "", "", 1},
        {"priority_as_bool", priority(Value::b(true)), "", "", "", 1},
        {"priority_as_object_path", priority(Value::o("/high")), "", "", "", 1},
        {"priority_in_a_nested_variant", priority(Value::v(Value::s("low"))), "", "", "", 1},
        {"priority_as_string_array", priority(Value::strings({"high"})), "", "", "", 1},
        {"title_as_object_path", {{"title", Value::o("/title")}}, "", "", "", 1},
        {"title_as_signature", {{"title", Value::g("s")}}, "", "", "", 1},
        {"body_as_object_path", {{"body", Value::o("/body")}}, "", "", "", 1},
        {"body_as_signature", {{"body", Value::g("a{sv}")}}, "", "", "", 1},
        // ('themed', <<as>>): the names sit one variant too deep.
        {"icon_serialized", {{"icon", serialized_icon}}, "", "", "", 1},
        {"icon_themed",
         {{"icon", themed(Value::strings({"dialog-information", "dialog"}))}},
         "dialog-information",
         "",
         "",
         1},
        {"icon_themed_one_name",
         {{"icon", themed(Value::strings({"mail-unread"}))}},
         "mail-unread",
         "",
         "",
         1},
        {"icon_themed_empty_list", {{"icon", themed(Value::strings({}))}}, "", "", "", 1},
        {"icon_themed_plain_string", {{"icon", themed(Value::s("mail-unread"))}}, "", "", "", 1},
        {"icon_themed_first_name_empty",
         {{"icon", themed(Value::strings({"", "x"}))}},
         "",
         "",
         "",
         1},
        {"icon_other_tag_with_names",
         {{"icon", Value::sv("file-descriptor", Value::strings({"mail-unread"}))}},
         "",
         "",
         "",
         1},
        {"icon_bytes",
         {{"icon", Value::sv("bytes", Value::array("y", {Value::y(137)}))}},
         "",
         "",
         "",
         1},
        {"icon_as_bytes",
         {{"icon", Value::sv("bytes", Value::v(Value::array("y", {Value::y(137)})))}},
         "",
         "",
         "",
         1},
        {"icon_themed_name",
         {{"icon", Value::s("dialog-information")}},
         "dialog-information",
         "",
         "",
         1},
        {"icon_file_path",
         {{"icon", Value::s("/usr/share/icons/hicolor/48x48/apps/x.png")}},
         "/usr/share/icons/hicolor/48x48/apps/x.png",
         "",
         "",
         1},
        {"all_four_fields",
         {{"title", Value::s("Hello")},
          {"body", Value::s("World")},
          {"icon", Value::s("mail-unread")},
          {"priority", Value::s("urgent")}},
         "mail-unread",
         "Hello",
         "World",
         2},
        {"texts_pass_unchanged",
         {{"title", Value::s("Ünïcode — “quoted” \"x\"")}, {"body", Value::s("line\n\ttab\\")}},
         "",
         "Ünïcode — “quoted” \"x\"",
         "line\n\ttab\\",
         1},
        {"keys_match_case_sensitively",
         {{"Title", Value::s("T")}, {"BODY", Value::s("B")}, {"Priority", Value::s("high")}},
         "",
         "",
         "",
         1},
        {"default_action_and_buttons",
         {{"title", Value::s("Call")},
          {"default-action", Value::s("app.answer")},
          {"default-action-target", Value::v(Value::s("call-7"))},
          {"buttons",
           Value::array("a{sv}", {Value::vardict({{"label", Value::s("Decline")},
                                                  {"action", Value::s("app.decline")}})})}},
         "",
         "Call",
         "",
         1},
        {"a_key_sent_twice_keeps_its_last_value",
         {{"title", Value::s("first")}, {"title", Value::s("second")}},
         "",
         "second",
         "",
         1},
        {"a_last_value_of_another_type_wins_too",
         {{"title", Value::s("first")}, {"title", Value::u(5)}},
         "",
         "",
         "",
         1},
        {"a_priority_sent_twice",
         {{"priority", Value::s("high")}, {"priority", Value::s("low")}},
         "",
         "",
         "",
         0},
    };
}

// All rows go through one portal in turn, so the i-th record belongs to row i. The daemon's ids
// count up from 1, so row i's outcome is i + 1.
TEST(Forwarding, dictionary_values_map_onto_the_notify_arguments) {
    PortalWithDaemon portal;
    const auto rows = mappings();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Mapping& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(is_method_return(
            portal.client.call(add_notification_call(kApp, row.name, row.entries)), ""));
        // The record count grows by one per row, so this waits for this row's record, not only the
        // first.
        ASSERT_TRUE(portal.daemon.wait_for_records(i + 1));
        EXPECT_EQ(portal.daemon.records()[i], notify_record(kApp, row.icon, row.summary, row.body,
                                                            row.urgency, std::to_string(i + 1)));

        // Every key is logged once, in whatever order the dictionary holds them.
        const std::string event_start = "AddNotification app_id=org.example.App id=" + row.name;
        // Waiting for the start of this row's event makes sure it is in the captured output before
        // portal_events reads it.
        ASSERT_TRUE(portal.service.process().wait_for_stdout(event_start + " keys=["));
        // Keys are quoted the way the service logs them, then sorted and deduplicated. A key sent
        // twice, as in a_key_sent_twice_keeps_its_last_value, is expected once.
        std::vector<std::string> expected_keys;
        for (const auto& entry : row.entries) expected_keys.push_back(c_quoted(entry.first));
        std::sort(expected_keys.begin(), expected_keys.end());
        expected_keys.erase(std::unique(expected_keys.begin(), expected_keys.end()),
                            expected_keys.end());
        const auto events = portal_events(portal.service.process());
        // The trailing " keys=" keeps one row from matching another whose name it begins, such as
        // priority_low against priority_low_with_a_space, or icon_themed against
        // icon_themed_one_name.
        const auto event = std::find_if(events.begin(), events.end(), [&](const std::string& e) {
            return e.starts_with(event_start + " keys=");
        });
        ASSERT_NE(event, events.end());
        EXPECT_EQ(logged_keys(*event), expected_keys) << *event;
    }
}

// Builds random D-Bus values: a type first, then a value of it, so arrays stay homogeneous.
class ValueGenerator {
public:
    // A fixed seed gives the same sequence of dictionaries on every run, so a failing case number
    // can be reproduced.
    explicit ValueGenerator(std::uint32_t seed) : random_(seed) {}

    // An a{sv} entry list with the portal's own keys mixed into random ones, the portal keys
    // holding strings half of the time.
    Entries entries() {
        // The portal's keys are mixed with near misses: an empty key, a wrongly cased one and one
        // holding a tab. Keys are drawn with replacement, so repeats are common and test the
        // last-value rule.
        static const std::vector<std::string> kKeys{"title",   "body", "icon",  "priority",
                                                    "buttons", "",     "tItle", "x\ty"};
        static const std::vector<std::string> kPriorities{"low",    "normal", "high",
                                                          "urgent", "",       "Low"};
        Entries out;
        // pick(8) gives 0 to 7 entries, so an empty dictionary is among the cases.
        for (std::size_t n = pick(8); n > 0; --n) {
            std::string key = kKeys[pick(kKeys.size())];
            // A "priority" key gets one of the listed priority strings half the time. Otherwise
            // any key gets random text half the time, or a random value with up to three levels of
            // containers. The random value may itself be a string.
            if (key == "priority" && pick(2) == 0) {
                out.emplace_back(key, Value::s(kPriorities[pick(kPriorities.size())]));
            } else if (pick(2) == 0) {
                out.emplace_back(std::move(key), Value::s(text()));
            } else {
                out.emplace_back(std::move(key), value_of(type(3)));
            }
        }
        return out;
    }

private:
    // A D-Bus type as a tree. The code is a single type character, with 'r' standing for a
    // structure and 'e' for a dict entry.
    struct Type {
        char code;
        std::vector<Type> children;  // a: the element; r: the fields; e: key and value

        // Containers write their code followed by the signatures of their children. Structures and
        // dict entries are written with their brackets instead of a code. Example: an array of an
        // entry of s and an array of i gives "a{sai}". A variant has no children here and writes
        // just "v".
        std::string signature() const {
            std::string out;
            if (code == 'r' || code == 'e')
                out += code == 'r' ? '(' : '{';
            else
                out += code;
            for (const Type& child : children) out += child.signature();
            if (code == 'r' || code == 'e') out += code == 'r' ? ')' : '}';
            return out;
        }
    };

    // Uniform over 0 to n - 1; n must be at least 1, which every caller here meets.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    // Dict entry keys are always drawn from here, since D-Bus allows only basic types as dict
    // keys.
    Type basic() {
        static const std::string kBasic = "ybnqiuxtdsog";
        return {kBasic[pick(kBasic.size())], {}};
    }

    // `depth` bounds the container nesting. With depth 0 the type is basic; otherwise variant,
    // array, array of dict entries, structure and basic each have chance 1/5. A structure gets 1
    // to 3 fields.
    Type type(int depth) {
        if (depth == 0) return basic();
        switch (pick(5)) {
            case 0:
                return {'v', {}};
            case 1:
                return {'a', {type(depth - 1)}};
            case 2:
                return {'a', {Type{'e', {basic(), type(depth - 1)}}}};
            case 3: {
                Type structure{'r', {}};
                for (std::size_t n = 1 + pick(3); n > 0; --n)
                    structure.children.push_back(type(depth - 1));
                return structure;
            }
            default:
                return basic();
        }
    }

    // Texts chosen to stress quoting and escaping in the service's output, including the empty
    // string and one 300 characters long.
    std::string text() {
        static const std::vector<std::string> kTexts{"",
                                                     "plain",
                                                     "ünï — “x”",
                                                     "a\"b\\c",
                                                     "line\nbreak\t",
                                                     "\x01\x1f\x7f",
                                                     std::string(300, 'w')};
        return kTexts[pick(kTexts.size())];
    }

    // Builds a value of `type`, recursing through its children so that every element of an array
    // shares the array's element type.
    Value value_of(const Type& type) {
        switch (type.code) {
            case 'y':
                // mt19937 yields 32-bit values, and each cast keeps only the bits that fit the
                // target width.
                return Value::y(static_cast<std::uint8_t>(random_()));
            case 'b':
                return Value::b(pick(2) == 1);
            case 'n':
                return Value::n(static_cast<std::int16_t>(random_()));
            case 'q':
                return Value::q(static_cast<std::uint16_t>(random_()));
            case 'i':
                return Value::i(static_cast<std::int32_t>(random_()));
            case 'u':
                return Value::u(static_cast<std::uint32_t>(random_()));
            case 'x':
                // Moves the random bits high. The largest result, (2^32 - 1) * 2^31, is below
                // 2^63, so the value fits int64_t and is never negative.
                return Value::x(static_cast<std::int64_t>(random_()) << 31);
            case 't':
                // The largest result, (2^32 - 1) * 2^32, still fits uint64_t.
                return Value::t(std::uint64_t{random_()} << 32);
            case 'd':
                // Dividing by 7 gives values with fractional parts.
                return Value::d(static_cast<double>(random_()) / 7.0);
            case 's':
                return Value::s(text());
            case 'o':
                return Value::o(pick(2) == 0 ? "/" : "/org/example/x");
            case 'g':
                return Value::g(pick(2) == 0 ? "" : "a{sv}(iu)");
            case 'v':
                // A variant's content is drawn fresh at depth 2. Its depth does not come from the
                // outer `depth`, so variants can nest inside variants.
                return Value::v(value_of(this->type(2)));
            case 'a': {
                std::vector<Value> elements;
                // Zero to three elements. The element signature is passed explicitly, which gives
                // an empty array its type too.
                for (std::size_t n = pick(4); n > 0; --n)
                    elements.push_back(value_of(type.children[0]));
                return Value::array(type.children[0].signature(), std::move(elements));
            }
            case 'e':
                // Dict entries occur only as array elements, built by case 2 of type().
                return Value::dict_entry(value_of(type.children[0]), value_of(type.children[1]));
            // Only 'r' reaches this branch, since type() builds no other container codes.
            default: {
                std::vector<Value> fields;
                for (const Type& child : type.children) fields.push_back(value_of(child));
                return Value::structure(std::move(fields));
            }
        }
    }

    std::mt19937 random_;
};

// What the daemon should get for `entries`: the last value of each key counts, and only a
// string counts at all.
std::string expected_record(const Entries& entries, std::string_view outcome,
                            std::uint32_t replaces_id = 0) {
    // Applies the rules the mapping table shows: insert_or_assign keeps each key's last value, and
    // `text` uses a value only when its type is 's'. Example: title "first" followed by title u(5)
    // leaves u(5), so the summary falls back to "".
    std::map<std::string, Value> last;
    for (const auto& [key, value] : entries) last.insert_or_assign(key, value);
    const auto text = [&](const std::string& key, std::string fallback) {
        const auto it = last.find(key);
        if (it == last.end() || it->second.type() != 's') return fallback;
        return it->second.as_string();
    };
    // With no usable priority the default is "normal". "low" gives 0, "high" or "urgent" gives 2,
    // and anything else gives 1, including "Low" and "".
    const std::string priority = text("priority", "normal");
    const int urgency = priority == "low" ? 0 : priority == "high" || priority == "urgent" ? 2 : 1;
    return notify_record(kApp, text("icon", ""), text("title", ""), text("body", ""), urgency,
                         outcome, replaces_id);
}

// Three hundred random dictionaries, all sent for the pair "random". Case i gets id i + 1 and
// replaces id i. Example: case 0 is new, with replaces_id 0, and gets 1. Case 1 replaces 1 and
// gets 2.
TEST(Forwarding, randomly_built_dictionaries_map_like_any_other) {
    PortalWithDaemon portal;
    ValueGenerator generate(20240611);
    // ASSERT rather than EXPECT: once a record goes missing, every later index would point at the
    // wrong case.
    for (std::size_t i = 0; i < 300; ++i) {
        const Entries entries = generate.entries();
        SCOPED_TRACE("case " + std::to_string(i) + ": " + value_text(Value::vardict(entries)));
        ASSERT_TRUE(is_method_return(
            portal.client.call(add_notification_call(kApp, "random", entries)), ""));
        ASSERT_TRUE(portal.daemon.wait_for_records(i + 1));
        // One pair throughout: each call replaces the notification of the one before.
        EXPECT_EQ(portal.daemon.records()[i],
                  expected_record(entries, std::to_string(i + 1), static_cast<std::uint32_t>(i)));
    }
}

// Keys are logged whatever their value's type; "bell\x07" carries a u32 and still appears. The
// expected list is in byte order of the quoted keys, so the empty key comes first and the
// non-ASCII key last.
TEST(Forwarding, logged_keys_are_quoted_with_escapes) {
    PortalWithDaemon portal;
    EXPECT_TRUE(is_method_return(
        portal.client.call(add_notification_call(kApp, "odd keys",
                                                 {{"quote\"d", Value::s("")},
                                                  {"back\\slash", Value::s("")},
                                                  {"tab\tnew\nline\r", Value::s("")},
                                                  {"bell\x07", Value::u(1)},
                                                  {"", Value::s("")},
                                                  {"é", Value::s("")}})),
        ""));
    // The id "odd keys" holds a space, and the logged event keeps it as it is.
    ASSERT_TRUE(portal.service.process().wait_for_stdout(" id=odd keys keys=["));
    const auto events = portal_events(portal.service.process());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("AddNotification app_id=org.example.App id=odd keys keys=["))
        << events[0];
    EXPECT_EQ(logged_keys(events[0]),
              (std::vector<std::string>{R"("")", R"("back\\slash")", R"("bell\u{7}")",
                                        R"("quote\"d")", R"("tab\tnew\nline\r")", "\"é\""}));
}

// The second Add sends replaces_id 1 and the daemon answers 5, so the Remove closes 5, the latest
// id. The second Remove finds no entry and sends nothing. The third Add is new again, with
// replaces_id 0, and the records show it gets 6.
TEST(Forwarding, re_adding_a_shown_pair_replaces_it_and_remove_closes_the_latest_id) {
    // The daemon hands out a new id for the replacement, as it may when the old one is gone.
    PortalWithDaemon portal({"--ids", "1,5"});
    const auto add = [&](std::string title) {
        return portal.client.call(
            add_notification_call(kApp, "twice", {{"title", Value::s(std::move(title))}}));
    };
    EXPECT_TRUE(is_method_return(add("one"), ""));
    EXPECT_TRUE(is_method_return(add("two"), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "twice")), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "twice")), ""));
    // Removed: the next Add shows a new notification again.
    EXPECT_TRUE(is_method_return(add("three"), ""));

    // The second Remove found nothing: nothing follows the one CloseNotification.
    EXPECT_EQ(portal.calls_before_probe(),
              (std::vector<std::string>{
                  "Notify app_name=\"org.example.App\"", "Notify app_name=\"org.example.App\"",
                  "CloseNotification id=5", "Notify app_name=\"org.example.App\""}));
    // Taken after the probe, so these four records are complete.
    const auto records = portal.daemon.records();
    EXPECT_EQ(records[0], notify_record(kApp, "", "one", "", 1, "1"));
    EXPECT_EQ(records[1], notify_record(kApp, "", "two", "", 1, "5", 1));
    EXPECT_EQ(records[2], "CloseNotification sig=u id=5 -> ok");
    EXPECT_EQ(records[3], notify_record(kApp, "", "three", "", 1, "6"));
    // Every call is logged, including the Remove that sent nothing.
    EXPECT_EQ(portal_events(portal.service.process()),
              (std::vector<std::string>{
                  R"(AddNotification app_id=org.example.App id=twice keys=["title"])",
                  R"(AddNotification app_id=org.example.App id=twice keys=["title"])",
                  "RemoveNotification app_id=org.example.App id=twice",
                  "RemoveNotification app_id=org.example.App id=twice",
                  R"(AddNotification app_id=org.example.App id=twice keys=["title"])",
                  R"(AddNotification app_id=org.example.Probe id=probe keys=[])"}));
}

// Quick updates of one notification: the second Add arrives before the daemon has answered the
// first, and is sent once that answer is stored.
TEST(Forwarding, an_add_while_the_add_of_its_pair_waits_replaces_the_id_that_add_gets) {
    // Only the first Notify is held, so the unrelated pair's Notify is answered at once and takes
    // id 2.
    PortalWithDaemon portal({"--hold-first", "1"});  // until SIGUSR1
    portal.client.start_call(add_notification_call(kApp, "racing", {{"title", Value::s("first")}}));
    // The first Notify must be out before the second Add is started, so the second finds its pair
    // waiting.
    ASSERT_TRUE(portal.daemon.wait_for_records(1));
    portal.client.start_call(
        add_notification_call(kApp, "racing", {{"title", Value::s("second")}}));
    // Two identical events show that the service has received the second Add before the checks
    // below.
    ASSERT_TRUE(
        wait_for_events(portal.service.process(),
                        R"(AddNotification app_id=org.example.App id=racing keys=["title"])", 2));
    // The second waits for the first; another pair does not.
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "other")), ""));
    // Neither "racing" call has replied, even though "other" already returned.
    EXPECT_TRUE(portal.client.arrivals().empty());
    portal.daemon.process().send_signal(SIGUSR1);
    // The signal releases the first answer. The second Add is then sent with replaces_id 1 and
    // answered 3; the order of the two replies is not checked.
    ASSERT_TRUE(portal.client.wait_for_arrivals(2));
    for (const auto& arrival : portal.client.arrivals())
        EXPECT_TRUE(is_method_return(arrival.result, ""));

    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "racing")), ""));
    // Four records: the held first Notify, "other", the second Notify replacing 1, and the close
    // of 3.
    ASSERT_TRUE(portal.daemon.wait_for_records(4));
    const auto records = portal.daemon.records();
    EXPECT_EQ(records[0], notify_record(kApp, "", "first", "", 1, "1"));
    EXPECT_EQ(records[1], notify_record(kApp, "", "", "", 1, "2"));
    EXPECT_EQ(records[2], notify_record(kApp, "", "second", "", 1, "3", 1));
    EXPECT_EQ(records[3], "CloseNotification sig=u id=3 -> ok");
}

// A daemon that no longer knows a shown pair's id (its notification was dismissed) may refuse
// the update: the notification is then sent once more as a new one, and the id of that one is
// remembered, updated and closed from then on.
TEST(Forwarding, an_update_the_daemon_refuses_is_sent_once_more_as_a_new_notification) {
    // The daemon refuses replaces_id 1 and hands out 1 and then 7, after which the records show it
    // counting on. Trace: "one" gets 1; "two" with replaces_id 1 is refused, then resent as new
    // and gets 7; "three" replaces 7 and gets 8; Remove closes 8.
    PortalWithDaemon portal({"--refuse-replaces-id", "1", "--ids", "1,7"});
    const auto add = [&](std::string title) {
        return portal.client.call(
            add_notification_call(kApp, "dismissed", {{"title", Value::s(std::move(title))}}));
    };
    EXPECT_TRUE(is_method_return(add("one"), ""));
    EXPECT_TRUE(is_method_return(add("two"), ""));
    EXPECT_TRUE(is_method_return(add("three"), ""));
    EXPECT_TRUE(
        is_method_return(portal.client.call(remove_notification_call(kApp, "dismissed")), ""));

    // Four Notify calls and one CloseNotification.
    ASSERT_EQ(portal.calls_before_probe().size(), 5u);
    const auto records = portal.daemon.records();
    EXPECT_EQ(records[0], notify_record(kApp, "", "one", "", 1, "1"));
    EXPECT_EQ(records[1], notify_record(kApp, "", "two", "", 1,
                                        "error org.freedesktop.Notifications.InvalidId "
                                        "\"Invalid notification identifier\"",
                                        1));
    EXPECT_EQ(records[2], notify_record(kApp, "", "two", "", 1, "7"));
    EXPECT_EQ(records[3], notify_record(kApp, "", "three", "", 1, "8", 7));
    EXPECT_EQ(records[4], "CloseNotification sig=u id=8 -> ok");
}

// Remove of a pair never added still succeeds, and is logged.
TEST(Forwarding, removing_an_unknown_pair_sends_nothing) {
    PortalWithDaemon portal;
    EXPECT_TRUE(
        is_method_return(portal.client.call(remove_notification_call(kApp, "never added")), ""));
    EXPECT_TRUE(wait_for_event(portal.service.process(),
                               "RemoveNotification app_id=org.example.App id=never added"));
    EXPECT_EQ(portal.calls_before_probe(), std::vector<std::string>{});
}

// The first pair gets id 1 and the empty pair gets id 2. None of the six near misses matches.
// {"ab", "c"} does not match {"a", "bc"}, so the two strings are compared apart and not as one
// joined string.
TEST(Forwarding, pairs_match_exactly_and_may_be_empty) {
    PortalWithDaemon portal;
    // The daemon gives these ids 1 and 2.
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call("a", "bc")), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call("", "")), ""));
    for (const auto& [app_id, id] : std::vector<std::pair<std::string, std::string>>{
             {"ab", "c"}, {"A", "bc"}, {"a", "BC"}, {"a", "bc "}, {"", "bc"}, {"a", ""}}) {
        EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(app_id, id)), ""));
    }
    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call("", "")), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call("a", "bc")), ""));

    // Only the exact Removes close anything: the empty pair's 2 first, then 1.
    EXPECT_EQ(portal.calls_before_probe(),
              (std::vector<std::string>{"Notify app_name=\"a\"", "Notify app_name=\"\"",
                                        "CloseNotification id=2", "CloseNotification id=1"}));
    const auto events = portal_events(portal.service.process());
    ASSERT_GE(events.size(), 2u);
    // An empty app_id and an empty id are logged as nothing after the `=`.
    EXPECT_EQ(events[1], "AddNotification app_id= id= keys=[]");
}

// Nothing on this bus owns or can start the notification name, so Notify fails and the Add reports
// the failure.
TEST(Forwarding, without_a_notification_daemon_add_fails_and_remembers_nothing) {
    TestBus bus;  // no daemon and nothing activatable
    ServiceProcess service(bus);
    BusClient client(bus.address());

    const CallResult added = client.call(add_notification_call(kApp, "lonely"));
    ASSERT_EQ(added.kind, CallResult::Kind::Error) << to_string(added);
    EXPECT_EQ(added.error_name, kFailed);
    // Checked before error_message() is dereferenced below.
    ASSERT_EQ(added.signature, "s");
    // The service's message is the method name, the bus's error name, and then the bus's own text.
    const std::string prefix = "Notify: org.freedesktop.DBus.Error.ServiceUnknown: ";
    EXPECT_TRUE(added.error_message()->starts_with(prefix)) << *added.error_message();
    EXPECT_GT(added.error_message()->size(), prefix.size()) << "the bus's own message follows";

    // Had the pair been stored, this would try CloseNotification and fail the same way.
    EXPECT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "lonely")), ""));
    ASSERT_TRUE(
        wait_for_event(service.process(), "RemoveNotification app_id=org.example.App id=lonely"));
    // Both calls are logged, the failed Add as well.
    EXPECT_EQ(portal_events(service.process()),
              (std::vector<std::string>{"AddNotification app_id=org.example.App id=lonely keys=[]",
                                        "RemoveNotification app_id=org.example.App id=lonely"}));
}

// Unicode noncharacters: D-Bus allows them in strings, sd-bus refuses to read (or skip) them.
// A call that carries one anywhere in its body gets a clear error, and nothing happens.
struct Noncharacter {
    // A label used in the trace, and the raw bytes sent.
    std::string name;
    std::string utf8;
};

std::vector<Noncharacter> noncharacters() {
    return {{"U_FFFE", "\xEF\xBF\xBE"},      {"U_FFFF", "\xEF\xBF\xBF"},
            {"U_FDD0", "\xEF\xB7\x90"},      {"U_FDEF", "\xEF\xB7\xAF"},
            {"U_1FFFE", "\xF0\x9F\xBF\xBE"}, {"U_10FFFF", "\xF4\x8F\xBF\xBF"}};
}

// Appends `text` as a string without sd-bus's check, which would refuse a noncharacter.
void append_unchecked(sd_bus_message* m, std::string_view text) {
    // The space is reserved through sd-bus and the bytes are copied straight in, with no check on
    // their content. If the reservation fails, the ASSERT returns from this helper only, and the
    // memcpy is skipped.
    char* space = nullptr;
    ASSERT_GE(sd_bus_message_append_string_space(m, text.size(), &space), 0);
    std::memcpy(space, text.data(), text.size());
}

// A body "ssa{sv}" with `odd` placed where `at` says.
MethodCall add_call_with(std::string_view at, std::string odd) {
    // Builds the body by hand: app_id, id, and a dictionary with "title" mapped to a string and
    // "ignored" mapped to a string array. The string named by `at` ("app_id", "id", "key", "title"
    // or "skipped") is replaced by `odd`. Both are captured by value, because the call runs after
    // this function returns.
    MethodCall call = portal_call("AddNotification", {});
    call.customize = [at = std::string(at), odd = std::move(odd)](sd_bus_message* m) {
        const auto text = [&](std::string_view where, std::string_view plain) {
            append_unchecked(m, where == at ? std::string_view(odd) : plain);
        };
        text("app_id", kApp);
        text("id", "odd");
        // Each container opened must be closed in reverse order: array, then entry, then variant.
        ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
        ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
        text("key", "title");
        ASSERT_GE(sd_bus_message_open_container(m, 'v', "s"), 0);
        text("title", "Hello");
        ASSERT_GE(sd_bus_message_close_container(m), 0);
        ASSERT_GE(sd_bus_message_close_container(m), 0);
        // A value the service skips: an array of strings.
        ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
        // Appended with the checked call, since this key is never the one replaced.
        ASSERT_GE(sd_bus_message_append_basic(m, 's', "ignored"), 0);
        ASSERT_GE(sd_bus_message_open_container(m, 'v', "as"), 0);
        ASSERT_GE(sd_bus_message_open_container(m, 'a', "s"), 0);
        text("skipped", "words");
        ASSERT_GE(sd_bus_message_close_container(m), 0);
        ASSERT_GE(sd_bus_message_close_container(m), 0);
        ASSERT_GE(sd_bus_message_close_container(m), 0);
        // Closes the outer a{sv}, completing the body.
        ASSERT_GE(sd_bus_message_close_container(m), 0);
    };
    return call;
}

// For each noncharacter, five Add variants and one Remove are refused with InvalidArgs and the
// sd-bus read error. Wrapping the bytes in "x" and "y" puts them in the middle of a string.
TEST(Forwarding, a_noncharacter_anywhere_in_a_call_is_refused_with_invalid_args) {
    PortalWithDaemon portal;
    const std::string refused = "Failed to read the arguments: Bad message";
    // Members, not a structured binding: clang 14 refuses a lambda that captures one.
    for (const Noncharacter& noncharacter : noncharacters()) {
        const std::string& name = noncharacter.name;
        const std::string& utf8 = noncharacter.utf8;
        for (const char* at : {"app_id", "id", "key", "title", "skipped"}) {
            SCOPED_TRACE(name + " in " + at);
            EXPECT_TRUE(is_error_reply(portal.client.call(add_call_with(at, "x" + utf8 + "y")),
                                       kInvalidArgs, refused));
        }
        MethodCall remove = portal_call("RemoveNotification", {Value::s(kApp)});
        // Captured by reference; the call is made within the same iteration, while `utf8` is still
        // alive.
        remove.customize = [&utf8](sd_bus_message* m) { append_unchecked(m, utf8); };
        EXPECT_TRUE(is_error_reply(portal.client.call(remove), kInvalidArgs, refused)) << name;
    }
    // Neighbours of the noncharacters are ordinary characters.
    for (const std::string ordinary : {"\xEF\xBF\xBD", "\xEF\xB7\x8F", "\xEF\xB7\xB0"}) {
        // All three use the pair "odd", so the second and third replace the one before. call_of
        // drops replaces_id, which leaves three plain Notify entries below.
        EXPECT_TRUE(is_method_return(portal.client.call(add_call_with("title", ordinary)), ""));
    }
    // The refused calls ran no operation: nothing logged, nothing sent.
    EXPECT_EQ(portal.calls_before_probe(),
              std::vector<std::string>(3, "Notify app_name=\"org.example.App\""));
    const auto events = portal_events(portal.service.process());
    // None of the 36 refused calls logged anything.
    ASSERT_EQ(events.size(), 4u);  // the three ordinary calls and the probe
    for (std::size_t n = 0; n < 3; ++n)
        EXPECT_TRUE(events[n].starts_with("AddNotification app_id=org.example.App id=odd keys="))
            << events[n];
}

// One failure setup: `name` names the test, `flags` go to the fake daemon, and `message` is the
// error text the caller should see.
struct DaemonFailure {
    std::string name;
    std::vector<std::string> flags;
    bool on_close;  // the failure comes from CloseNotification, not Notify
    std::string message;
};

// googletest uses this to print a parameter in failure output, so only the row's name is shown.
void PrintTo(const DaemonFailure& row, std::ostream* out) {
    *out << row.name;
}

class DaemonFailureTest : public testing::TestWithParam<DaemonFailure> {};

// Whichever call fails, that call reports kFailed with the daemon's failure as its message. The
// final Remove then finds nothing stored.
TEST_P(DaemonFailureTest, reaches_the_caller_as_failed_and_leaves_no_entry) {
    const DaemonFailure& row = GetParam();
    PortalWithDaemon portal(row.flags);

    const CallResult added = portal.client.call(add_notification_call(kApp, "n1"));
    if (row.on_close) {
        EXPECT_TRUE(is_method_return(added, ""));
        EXPECT_TRUE(is_error_reply(portal.client.call(remove_notification_call(kApp, "n1")),
                                   kFailed, row.message));
    } else {
        EXPECT_TRUE(is_error_reply(added, kFailed, row.message));
        EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "n1")), ""));
    }
    // Whatever happened, the pair is forgotten: this Remove contacts nobody.
    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "n1")), ""));

    // When Notify fails, the first Remove has nothing to close, so only the Notify reaches the
    // daemon.
    std::vector<std::string> expected{"Notify app_name=\"org.example.App\""};
    if (row.on_close) expected.push_back("CloseNotification id=1");
    EXPECT_EQ(portal.calls_before_probe(), expected);
}

// Messages take the form "<method>: <error name>: <text>". A missing or unreadable text becomes
// "no details", while an empty text leaves the colon and space followed by nothing. A reply with
// the wrong body is reported as a signature mismatch against `u` for Notify and against the empty
// signature for CloseNotification. The last argument names each instance after its row, so names
// must stay letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forwarding, DaemonFailureTest,
    testing::Values(DaemonFailure{"notify_error_with_message",
                                  {"--notify-error", "org.example.Broken:the screen is off"},
                                  false,
                                  "Notify: org.example.Broken: the screen is off"},
                    DaemonFailure{"notify_error_with_empty_message",
                                  {"--notify-error", "org.example.Broken:"},
                                  false,
                                  "Notify: org.example.Broken: "},
                    // sd-bus cannot read the message, so it is left out.
                    DaemonFailure{"notify_error_message_with_a_noncharacter",
                                  {"--notify-error", "org.example.Broken:odd \xEF\xBF\xBF"},
                                  false,
                                  "Notify: org.example.Broken: no details"},
                    DaemonFailure{"notify_error_without_message",
                                  {"--notify-error", "org.example.Broken"},
                                  false,
                                  "Notify: org.example.Broken: no details"},
                    DaemonFailure{"notify_reply_of_a_string",
                                  {"--notify-reply-signature", "s"},
                                  false,
                                  "Notify: Signature mismatch: got `s`, expected `u`"},
                    DaemonFailure{"notify_reply_of_a_signed_int",
                                  {"--notify-reply-signature", "i"},
                                  false,
                                  "Notify: Signature mismatch: got `i`, expected `u`"},
                    DaemonFailure{"notify_reply_of_two_ids",
                                  {"--notify-reply-signature", "uu"},
                                  false,
                                  "Notify: Signature mismatch: got `uu`, expected `u`"},
                    DaemonFailure{"notify_reply_of_an_id_in_a_structure",
                                  {"--notify-reply-signature", "(u)"},
                                  false,
                                  "Notify: Signature mismatch: got `(u)`, expected `u`"},
                    DaemonFailure{"notify_reply_without_a_body",
                                  {"--notify-reply-signature", ""},
                                  false,
                                  "Notify: Signature mismatch: got ``, expected `u`"},
                    DaemonFailure{"close_error_with_message",
                                  {"--close-error", "org.example.Gone:already closed"},
                                  true,
                                  "CloseNotification: org.example.Gone: already closed"},
                    DaemonFailure{"close_error_without_message",
                                  {"--close-error", "org.example.Gone"},
                                  true,
                                  "CloseNotification: org.example.Gone: no details"},
                    DaemonFailure{"close_reply_with_a_value",
                                  {"--close-reply-signature", "u"},
                                  true,
                                  "CloseNotification: Signature mismatch: got `u`, expected ``"},
                    DaemonFailure{"close_reply_of_a_string",
                                  {"--close-reply-signature", "s"},
                                  true,
                                  "CloseNotification: Signature mismatch: got `s`, expected ``"}),
    [](const testing::TestParamInfo<DaemonFailure>& row) { return row.param.name; });

// The id 0 is treated like any other: it is stored and closed with 0.
TEST(Forwarding, a_daemon_id_of_zero_is_remembered_and_closed) {
    PortalWithDaemon portal({"--ids", "0"});
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "zero")), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "zero")), ""));
    ASSERT_TRUE(portal.daemon.wait_for_records(2));
    EXPECT_EQ(portal.daemon.records()[0], notify_record(kApp, "", "", "", 1, "0"));
    EXPECT_EQ(portal.daemon.records()[1], "CloseNotification sig=u id=0 -> ok");
}

// Reads a record file whole and splits it into record lines. It is used for an activated daemon,
// which writes to a file rather than to output this process captures.
std::vector<std::string> file_records(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return record_lines(text.str());
}

// A daemon that has left the bus took its notifications with it. Its ids are dropped unsent:
// a daemon started later counts from 1 again, and the same number would name another
// application's notification there.
TEST(Forwarding, a_daemon_gone_since_the_add_makes_the_remove_a_no_op) {
    // The daemon is made activatable and writes records to a file. The Add starts it and gets id
    // 1; the test then terminates the daemon through the pid the bus reports and waits for the
    // name to be released.
    TestBus bus;
    const auto records = bus.directory() / "records";
    bus.write_service_file(kNotifications,
                           {fake_notification_daemon_path(), "--record-file", records.native()});
    ServiceProcess service(bus);
    BusClient client(bus.address());
    EXPECT_TRUE(is_method_return(client.call(add_notification_call(kApp, "n1")), ""));
    ASSERT_EQ(::kill(static_cast<pid_t>(client.connection_unix_pid(kNotifications)), SIGTERM), 0);
    ASSERT_TRUE(client.wait_for_name_gone(kNotifications));

    // Nothing is sent: no error for a daemon that is not there, and none is started for it.
    EXPECT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "n1")), ""));
    EXPECT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "n1")), ""));
    // The name is still unowned after both Removes, so neither started the activatable daemon
    // again.
    EXPECT_FALSE(client.name_has_owner(kNotifications));
    // The file holds only the Notify: no CloseNotification was recorded.
    EXPECT_EQ(file_records(records),
              std::vector<std::string>{notify_record(kApp, "", "", "", 1, "1")});
    // Each line is written before its reply, but reaches this process on a pipe of its own.
    ASSERT_TRUE(service.process().wait_for_stdout(
        [](std::string_view text) {
            // Requires two separate occurrences of the line, searching again past the first.
            const std::string_view removed = "RemoveNotification app_id=org.example.App id=n1\n";
            const auto first = text.find(removed);
            return first != std::string_view::npos &&
                   text.find(removed, first + removed.size()) != std::string_view::npos;
        },
        deadline_after(), "both RemoveNotification lines"));
    EXPECT_EQ(portal_events(service.process()),
              (std::vector<std::string>{"AddNotification app_id=org.example.App id=n1 keys=[]",
                                        "RemoveNotification app_id=org.example.App id=n1",
                                        "RemoveNotification app_id=org.example.App id=n1"}));
}

// After the takeover the new daemon counts from 1, so "mine" gets 1. Removing "closed", which
// holds the old id 1, sends nothing, since 1 now names another application's notification. The
// following "updated" Add goes out as new, with replaces_id 0, and gets 2, which its Remove then
// closes.
TEST(Forwarding, a_daemon_that_took_the_name_over_is_never_sent_the_old_daemons_ids) {
    PortalWithDaemon portal;  // gives "closed" id 1 and "updated" id 2
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "closed")), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "updated")), ""));
    // Owning the name when it is ready, so the bus has told the service before any later call.
    FakeNotificationDaemon successor(portal.bus, {"--replace"});
    // Another application's notification: id 1 from the new daemon.
    EXPECT_TRUE(is_method_return(
        portal.client.call(add_notification_call("org.example.Other", "mine")), ""));

    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "closed")), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "updated")), ""));
    // Stored from the new daemon's answer, so closed as usual.
    EXPECT_TRUE(
        is_method_return(portal.client.call(remove_notification_call(kApp, "updated")), ""));

    // The successor is passed in, since the fixture's own daemon is the old one.
    EXPECT_EQ(calls_before_probe(portal.client, successor, portal.service.process()),
              (std::vector<std::string>{"Notify app_name=\"org.example.Other\"",
                                        "Notify app_name=\"org.example.App\"",
                                        "CloseNotification id=2"}));
    EXPECT_EQ(successor.records()[1], notify_record(kApp, "", "", "", 1, "2"));
    // The old daemon, still connected, got nothing more either.
    EXPECT_EQ(portal.daemon.records().size(), 2u);
}

// The old daemon answers a Notify it received before it lost the name: the bus has already
// told the service of the new owner, so that id is stale from the start.
TEST(Forwarding, an_id_answered_by_a_daemon_already_replaced_is_never_sent_on) {
    // With a hold of 3, the first two Notify calls are held until a third arrives.
    PortalWithDaemon portal({"--hold", "3"});
    // The old daemon's unique name, which is still usable for direct calls once the well-known
    // name has moved on.
    const auto old_daemon = portal.client.get_name_owner(kNotifications);
    ASSERT_TRUE(old_daemon.has_value());
    portal.client.start_call(add_notification_call(kApp, "removed"));
    portal.client.start_call(add_notification_call(kApp, "updated"));
    ASSERT_TRUE(portal.daemon.wait_for_records(2));
    // The takeover happens while both Adds are still waiting for their answers.
    FakeNotificationDaemon successor(portal.bus, {"--replace"});

    // A third Notify, sent to the old daemon itself, releases the two it holds.
    const CallResult direct = portal.client.call(
        {.destination = *old_daemon,
         .path = "/org/freedesktop/Notifications",
         .interface = kNotifications,
         .member = "Notify",
         .args = {Value::s("direct"), Value::u(0), Value::s(""), Value::s(""), Value::s(""),
                  Value::strings({}), Value::vardict({}), Value::i(-1)}});
    // The direct call gets its id, and the two held answers go back to the service.
    EXPECT_TRUE(is_method_return(direct, "u"));
    // Both Adds still succeed; only the stored ids are affected.
    ASSERT_TRUE(portal.client.wait_for_arrivals(2));
    for (const auto& arrival : portal.client.arrivals())
        EXPECT_TRUE(is_method_return(arrival.result, "")) << arrival.index;

    // "removed" sends no close, and the new "updated" Add goes to the successor as a new
    // notification, with replaces_id 0, and gets 1.
    EXPECT_TRUE(
        is_method_return(portal.client.call(remove_notification_call(kApp, "removed")), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(add_notification_call(kApp, "updated")), ""));
    EXPECT_EQ(calls_before_probe(portal.client, successor, portal.service.process()),
              std::vector<std::string>{"Notify app_name=\"org.example.App\""});
    EXPECT_EQ(successor.records()[0], notify_record(kApp, "", "", "", 1, "1"));
}

// The first Add activates the daemon through the bus's service file; this process starts nothing
// itself.
TEST(Forwarding, an_activatable_daemon_is_started_by_the_first_add) {
    TestBus bus;
    const auto records = bus.directory() / "records";
    bus.write_service_file(kNotifications,
                           {fake_notification_daemon_path(), "--record-file", records.native()});
    ServiceProcess service(bus);
    BusClient client(bus.address());
    ASSERT_FALSE(client.name_has_owner(kNotifications));

    EXPECT_TRUE(is_method_return(
        client.call(add_notification_call(kApp, "wake", {{"title", Value::s("up")}})), ""));
    // Owned by the time the Add has returned.
    EXPECT_TRUE(client.name_has_owner(kNotifications));
    // The daemon records a call before it answers it.
    EXPECT_EQ(file_records(records),
              std::vector<std::string>{notify_record(kApp, "", "up", "", 1, "1")});

    EXPECT_TRUE(is_method_return(client.call(remove_notification_call(kApp, "wake")), ""));
    EXPECT_EQ(file_records(records),
              (std::vector<std::string>{notify_record(kApp, "", "up", "", 1, "1"),
                                        "CloseNotification sig=u id=1 -> ok"}));
}

// `index` is a call's position in the list passed in. The second call's reply arriving first shows
// that the service does not keep replies in request order.
TEST(Forwarding, replies_leave_in_the_order_the_daemon_answers) {
    PortalWithDaemon portal({"--hold", "2"});  // answers two Notify calls, the later one first
    const auto arrivals = portal.client.call_concurrently(
        {add_notification_call(kApp, "first", {{"title", Value::s("first")}}),
         add_notification_call(kApp, "second", {{"title", Value::s("second")}})});

    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].index, 1u);
    EXPECT_EQ(arrivals[1].index, 0u);
    EXPECT_TRUE(is_method_return(arrivals[0].result, ""));
    EXPECT_TRUE(is_method_return(arrivals[1].result, ""));

    // Each call kept the id of its own Notify, whichever answer came first.
    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "second")), ""));
    EXPECT_TRUE(is_method_return(portal.client.call(remove_notification_call(kApp, "first")), ""));
    ASSERT_TRUE(portal.daemon.wait_for_records(4));
    const auto records = portal.daemon.records();
    EXPECT_EQ(records[0], notify_record(kApp, "", "first", "", 1, "1"));
    EXPECT_EQ(records[1], notify_record(kApp, "", "second", "", 1, "2"));
    EXPECT_EQ(records[2], "CloseNotification sig=u id=2 -> ok");
    EXPECT_EQ(records[3], "CloseNotification sig=u id=1 -> ok");
}

TEST(Forwarding, add_notification_replies_only_after_the_daemon_answered) {
    PortalWithDaemon portal({"--hold", "2"});
    portal.client.start_call(add_notification_call(kApp, "first"));
    ASSERT_TRUE(portal.daemon.wait_for_records(1));  // the Notify is out and held

    // Any reply the service sent for the first call goes out before this one's.
    EXPECT_TRUE(is_method_return(portal.client.call({.destination = kPortalBusName,
                                                     .path = kPortalPath,
                                                     .interface = "org.freedesktop.DBus.Peer",
                                                     .member = "Ping"}),
                                 ""));
    // The streamed message, which reads arrivals()[0], is evaluated only when the check fails, and
    // so only when an arrival exists.
    EXPECT_TRUE(portal.client.arrivals().empty()) << to_string(portal.client.arrivals()[0].result);

    // The second call releases both Notify replies.
    portal.client.start_call(add_notification_call(kApp, "second"));
    ASSERT_TRUE(portal.client.wait_for_arrivals(2));
    const auto& arrivals = portal.client.arrivals();
    EXPECT_EQ(arrivals[0].index, 1u);
    EXPECT_EQ(arrivals[1].index, 0u);
    EXPECT_TRUE(is_method_return(arrivals[0].result, ""));
    EXPECT_TRUE(is_method_return(arrivals[1].result, ""));
}

}  // namespace
}  // namespace pellarin::test
