// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/portal_interface.hpp"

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

void send_outcome(bus::IncomingCall& call, const Outcome& outcome) {
    if (outcome.failure)
        call.reply_error(bus::kFailedError, *outcome.failure);
    else
        call.reply_empty();
}

// The arguments are copied out of the call's message, which is released before the wait: a
// caller's unix fds are not held while the daemon takes its time.
bus::Task<void> serve_add(const NotificationPortal& portal, bus::IncomingCall call) {
    std::string app_id, id;
    bus::VariantDict notification;
    if (!call.accept_arguments("(ssa{sv})") || !call.read(app_id) || !call.read(id) ||
        !call.read(notification))
        co_return;
    call.release_message();
    auto outcome = co_await add_notification(portal, call.connection(), app_id, id, notification);
    send_outcome(call, outcome);
}

bus::Task<void> serve_remove(const NotificationPortal& portal, bus::IncomingCall call) {
    std::string app_id, id;
    if (!call.accept_arguments("(ss)") || !call.read(app_id) || !call.read(id)) co_return;
    call.release_message();
    auto outcome = co_await remove_notification(portal, call.connection(), app_id, id);
    send_outcome(call, outcome);
}

}  // namespace

std::string_view PortalInterface::description() const {
    return kDescription;
}

std::optional<bus::Task<void>> PortalInterface::dispatch(std::string_view member,
                                                         bus::IncomingCall& call) {
    if (member == "AddNotification") return serve_add(*portal_, std::move(call));
    if (member == "RemoveNotification") return serve_remove(*portal_, std::move(call));
    return std::nullopt;
}

}  // namespace pellarin::notification
