// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Calls to the portal object of the service, and the events the service logs for them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bus_client.hpp"
#include "support/bus_value.hpp"
#include "support/child_process.hpp"

namespace pellarin::test {

// The notification daemon's bus name, the error names of a failed operation and of a refused
// argument body, and the app id most tests send.
inline constexpr const char* kNotifications = "org.freedesktop.Notifications";
inline constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kInvalidArgs =
    "org.freedesktop.impl.portal.desktop.pellarin.Error.InvalidArgs";
inline constexpr const char* kApp = "org.example.App";

// What precedes each portal event in a service log line: the notification target.
inline constexpr std::string_view kPortalEventPrefix =
    "xdg_desktop_portal_pellarin::notification: ";

// `member` with `args` as its body, to the portal's bus name, path and interface.
MethodCall portal_call(std::string member, std::vector<Value> args);

// AddNotification(app_id, id, a{sv} of `entries`) and RemoveNotification(app_id, id).
MethodCall add_notification_call(std::string app_id, std::string id,
                                 std::vector<std::pair<std::string, Value>> entries = {});
MethodCall remove_notification_call(std::string app_id, std::string id);

// The service's portal events so far: each log line of the notification target from its
// message on.
std::vector<std::string> portal_events(const ChildProcess& service);

// The keys an AddNotification event lists (` keys=["a", "b"]`, ending the event) as logged,
// quoted and escaped, sorted: the dictionary's own order is not fixed. A missing or malformed
// list is a test failure.
std::vector<std::string> logged_keys(std::string_view event);

}  // namespace pellarin::test
