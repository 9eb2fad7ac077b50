// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "dunst.hpp"

#include <signal.h>

#include <fstream>
#include <ostream>
#include <stdexcept>

#include "front_end_setup.hpp"
#include "support/portal_calls.hpp"

namespace pellarin::test {
namespace {

// The object path at which every call in this file reaches dunst, whether through the control
// interface or through org.freedesktop.DBus.Properties.
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// Used both as the interface of the history and close-all calls and as the interface argument of
// Properties.Get, whose count properties live on it.
constexpr const char* kDunstControl = "org.dunstproject.cmd0";

// Nothing expires and no idleness holds a notification back: what is shown stays shown until
// someone closes it, however slowly the test runs.
constexpr const char* kConfig =
    "[global]\n"
    "idle_threshold = 0\n"
    "notification_limit = 0\n"
    "[urgency_low]\n"
    "timeout = 0\n"
    "[urgency_normal]\n"
    "timeout = 0\n"
    "[urgency_critical]\n"
    "timeout = 0\n";

// The config file is rewritten on each call, so every dunst started on this bus reads the same
// settings; DISPLAY is added on top of the shared session environment.
ChildOptions dunst_options(const TestBus& bus, const VirtualDisplay& display) {
    const auto config = bus.directory() / "dunstrc";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before dunst is started with it.
    std::ofstream(config) << kConfig;
    ChildOptions options{.argv = {"dunst", "-config", config.native()},
                         .env = session_environment(bus)};
    options.env["DISPLAY"] = display.name();
    return options;
}

// A missing key or a value that is not a string gives "", so a history entry without a field still
// compares as an empty field.
std::string text_of(const std::map<std::string, Value>& entry, const std::string& key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->second.type() == 's' ? it->second.as_string() : "";
}

}  // namespace

VirtualDisplay::VirtualDisplay()
    : process_(ChildOptions{.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}}) {
    // Xvfb writes the display number it took once it accepts clients.
    const auto ready = process_.wait_for_stdout("\n");
    if (!ready) throw std::runtime_error(std::string(ready.message()) + process_.stderr_text());
    const std::string number = process_.stdout_text();
    // Stdout "99\n" gives the name ":99"; anything after the first newline is dropped.
    name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
    process_.send_signal(SIGTERM);
    // A failed exit is recorded as a non-fatal expectation, because a destructor must not throw.
    EXPECT_TRUE(process_.wait_exit()) << "Xvfb did not end on SIGTERM";
}

void PrintTo(const ClosedNotification& n, std::ostream* out) {
    *out << "{appname=" << c_quoted(n.appname) << " summary=" << c_quoted(n.summary)
         << " body=" << c_quoted(n.body) << "}";
}

Dunst::Dunst(const TestBus& bus, const VirtualDisplay& display, BusClient& client)
    : client_(client), process_(dunst_options(bus, display)) {
    // client_ is declared before process_, so it is already bound when dunst starts. If the
    // constructor throws, ~Dunst does not run, so quit is never called for this dunst.
    const auto up = client_.wait_for_name(kNotifications);
    if (!up) {
        throw std::runtime_error(std::string(up.message()) + "\ndunst stderr:\n" +
                                 process_.stderr_text());
    }
}

Dunst::~Dunst() {
    // quit clears running_, so a test that called quit itself does not get a second SIGTERM from
    // here.
    if (running_) {
        EXPECT_TRUE(quit());
    }
}

testing::AssertionResult Dunst::quit() {
    // Cleared first, so even a failed quit is not repeated by the destructor.
    running_ = false;
    process_.send_signal(SIGCONT);  // a stopped dunst would not act on SIGTERM
    process_.send_signal(SIGTERM);
    if (!process_.wait_exit()) return testing::AssertionFailure() << "dunst did not end on SIGTERM";
    // The process has exited, but the bus may still list the name for a while; quit succeeds only
    // once the name is gone.
    return client_.wait_for_name_gone(kNotifications);
}

// Reads one unsigned property of the control interface. Properties.Get answers with a single
// variant; any other reply is recorded as a failure and reads as 0.
std::uint32_t Dunst::queue_length(const std::string& property) {
    const auto reply = client_.call(MethodCall{
        .destination = kNotifications,
        .path = kNotificationsPath,
        .interface = "org.freedesktop.DBus.Properties",
        .member = "Get",
        .args = {Value::s(kDunstControl), Value::s(property)},
    });
    if (!reply.ok() || reply.body.size() != 1) {
        ADD_FAILURE() << property << ": " << to_string(reply);
        return 0;
    }
    // The variant is unwrapped first; the unsigned value is narrowed to 32 bits.
    return static_cast<std::uint32_t>(reply.body[0].variant_content().as_unsigned());
}

std::uint32_t Dunst::displayed() {
    return queue_length("displayedLength");
}

std::uint32_t Dunst::waiting() {
    return queue_length("waitingLength");
}

std::vector<ClosedNotification> Dunst::history() {
    const auto reply = client_.call(MethodCall{.destination = kNotifications,
                                               .path = kNotificationsPath,
                                               .interface = kDunstControl,
                                               .member = "NotificationListHistory"});
    std::vector<ClosedNotification> out;
    // Only an array of dictionaries is accepted; otherwise the failure is recorded and the list is
    // empty.
    if (!reply.ok() || reply.signature != "aa{sv}") {
        ADD_FAILURE() << "NotificationListHistory: " << to_string(reply);
        return out;
    }
    // Entries are kept in the order dunst sends them, and only three fields of each are read.
    for (const Value& item : reply.body[0].items()) {
        const auto entry = item.as_vardict();
        out.push_back(
            {text_of(entry, "appname"), text_of(entry, "summary"), text_of(entry, "body")});
    }
    return out;
}

void Dunst::close_all() {
    // Succeeds only on a method return with an empty body.
    EXPECT_TRUE(is_method_return(client_.call(MethodCall{.destination = kNotifications,
                                                         .path = kNotificationsPath,
                                                         .interface = kDunstControl,
                                                         .member = "NotificationCloseAll"}),
                                 ""));
}

}  // namespace pellarin::test
