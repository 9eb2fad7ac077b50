// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/portal_interface.hpp"

#include <cstddef>
#include <vector>

#include "bus/server/error_names.hpp"

namespace pellarin::notification {

namespace {

// The interface's documentation, as peers read it through Introspect.
constexpr std::string_view kDescription =
    "<interface name=\"org.freedesktop.impl.portal.Notification\">\n"
    "  <!--\n"
    "   Show a notification. The portal spec defines the `notification`\n"
    "   dict shape ([title], [body], [icon], [priority], [default-action],\n"
    "   [buttons], \u2026); we map the salient fields onto the freedesktop\n"
    "   `Notify` arguments and call the system notifier. The returned\n"
    "   `u32` is remembered so [`Self::remove_notification`] can withdraw\n"
    "   the toast later.\n"
    "   -->\n"
    "  <method name=\"AddNotification\">\n"
    "    <arg name=\"app_id\" type=\"s\" direction=\"in\"/>\n"
    "    <arg name=\"id\" type=\"s\" direction=\"in\"/>\n"
    "    <arg name=\"notification\" type=\"a{sv}\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <!--\n"
    "   Withdraw a previously-issued notification by its portal id. If\n"
    "   we never saw an `AddNotification` for the same pair the call is\n"
    "   a no-op (matches the portal contract \u2014 clients may retry).\n"
    "   -->\n"
    "  <method name=\"RemoveNotification\">\n"
    "    <arg name=\"app_id\" type=\"s\" direction=\"in\"/>\n"
    "    <arg name=\"id\" type=\"s\" direction=\"in\"/>\n"
    "  </method>\n"
    "</interface>\n";

void send_outcome(bus::IncomingCall& call, const bus::Result<bus::Done>& outcome) {
    if (outcome.ok())
        call.reply_empty();
    else
        call.reply_failure(bus::kFailedError, outcome.error());
}

constexpr const char* kNoMemoryToStart = "Not enough memory to start the operation";

// The most calls that wait for one pair behind the one that runs: far more than an application
// sends for one notification while the daemon answers, few enough that a flood of them holds
// the pair's later callers up by one line's worth of daemon round trips at most.
constexpr std::size_t kMaxWaitingPerPair = 1000;
constexpr const char* kLineFull =
    "Too many calls for this notification are waiting: at most 1000 can wait at a time";

// Refuses the call at once, before it logs or waits, when its pair's line is full.
bool refused_for_full_line(const NotificationPortal& portal, bus::Invocation& invocation) {
    const auto& strings = invocation.arguments.strings;
    if (portal.pairs.waiting({strings[0], strings[1]}) < kMaxWaitingPerPair) return false;
    invocation.call.reply_error(bus::kLimitsExceededError, kLineFull);
    return true;
}

// The arguments are the invocation's own: the call's message is released while it waits.
bus::Task<void> serve_add(NotificationPortal& portal, bus::Invocation invocation) {
    if (refused_for_full_line(portal, invocation)) co_return;
    const auto& strings = invocation.arguments.strings;
    auto operation = add_notification(portal, invocation.call.connection(), strings[0], strings[1],
                                      invocation.arguments.dict);
    if (!operation) co_return invocation.call.reply_error(bus::kNoMemoryError, kNoMemoryToStart);
    send_outcome(invocation.call, co_await operation);
}

bus::Task<void> serve_remove(NotificationPortal& portal, bus::Invocation invocation) {
    if (refused_for_full_line(portal, invocation)) co_return;
    const auto& strings = invocation.arguments.strings;
    auto operation =
        remove_notification(portal, invocation.call.connection(), strings[0], strings[1]);
    if (!operation) co_return invocation.call.reply_error(bus::kNoMemoryError, kNoMemoryToStart);
    send_outcome(invocation.call, co_await operation);
}

std::vector<bus::Method> methods(NotificationPortal& portal) {
    return {
        // An Add holds its call while the daemon answers; a Remove frees memory.
        {"AddNotification", "(ssa{sv})", bus::AnswerLater([&portal](bus::Invocation call) {
             return serve_add(portal, std::move(call));
         }),
         true},
        {"RemoveNotification", "(ss)", bus::AnswerLater([&portal](bus::Invocation call) {
             return serve_remove(portal, std::move(call));
         })},
    };
}

}  // namespace

PortalInterface::PortalInterface(std::unique_ptr<NotificationPortal> portal)
    : bus::Interface(kPortalInterface, kDescription, methods(*portal)),
      portal_(std::move(portal)) {}

}  // namespace pellarin::notification
