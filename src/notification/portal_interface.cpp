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

// Answers the call with the operation's outcome. Its frame keeps the call and the operation,
// nothing of the arguments: those the operation has taken.
bus::Task<void> answer(bus::IncomingCall call, bus::Task<bus::Result<bus::Done>> operation) {
    if (!operation) co_return call.reply_error(bus::kNoMemoryError, kNoMemoryToStart);
    send_outcome(call, co_await operation);
}

// Refuses a call whose pair's line is full, before it logs or waits.
bus::Task<void> refuse_full_line(bus::IncomingCall call) {
    call.reply_error(bus::kLimitsExceededError, kLineFull);
    co_return;
}

// The call's pair, hashed here once for both its line's length and its operation.
PairHash pair_of(const bus::CallArguments& arguments) {
    return hash_pair({arguments.strings[0], arguments.strings[1]});
}

bool line_is_full(const NotificationPortal& portal, const bus::CallArguments& arguments,
                  PairHash hash) {
    const HashedKey key({arguments.strings[0], arguments.strings[1]}, hash);
    return portal.pairs.waiting(key) >= kMaxWaitingPerPair;
}

bus::Task<void> serve_add(NotificationPortal& portal, bus::Invocation invocation) {
    const PairHash hash = pair_of(invocation.arguments);
    if (line_is_full(portal, invocation.arguments, hash))
        return refuse_full_line(std::move(invocation.call));
    auto& strings = invocation.arguments.strings;
    auto operation = add_notification(portal, invocation.call.connection(), std::move(strings[0]),
                                      std::move(strings[1]), hash, invocation.arguments.dict);
    return answer(std::move(invocation.call), std::move(operation));
}

bus::Task<void> serve_remove(NotificationPortal& portal, bus::Invocation invocation) {
    const PairHash hash = pair_of(invocation.arguments);
    if (line_is_full(portal, invocation.arguments, hash))
        return refuse_full_line(std::move(invocation.call));
    auto& strings = invocation.arguments.strings;
    auto operation = remove_notification(portal, invocation.call.connection(),
                                         std::move(strings[0]), std::move(strings[1]), hash);
    return answer(std::move(invocation.call), std::move(operation));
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
