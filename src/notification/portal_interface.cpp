// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/portal_interface.hpp"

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

// Answers the call with the operation's outcome. Its frame keeps the call and the operation,
// nothing of the arguments: those the operation has taken.
bus::Task<void> answer(bus::IncomingCall call, bus::Task<bus::Result<bus::Done>> operation) {
    if (!operation) co_return call.reply_error(bus::kNoMemoryError, kNoMemoryToStart);
    send_outcome(call, co_await operation);
}

bus::Task<void> serve_add(NotificationPortal& portal, bus::Invocation invocation) {
    auto& strings = invocation.arguments.strings;
    auto operation = add_notification(portal, invocation.call.connection(), std::move(strings[0]),
                                      std::move(strings[1]), invocation.arguments.dict);
    return answer(std::move(invocation.call), std::move(operation));
}

bus::Task<void> serve_remove(NotificationPortal& portal, bus::Invocation invocation) {
    auto& strings = invocation.arguments.strings;
    auto operation = remove_notification(portal, invocation.call.connection(),
                                         std::move(strings[0]), std::move(strings[1]));
    return answer(std::move(invocation.call), std::move(operation));
}

std::vector<bus::Method> methods(NotificationPortal& portal) {
    return {
        {"AddNotification", "(ssa{sv})", bus::AnswerLater([&portal](bus::Invocation call) {
             return serve_add(portal, std::move(call));
         })},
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
