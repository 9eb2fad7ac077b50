// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The client for the freedesktop notification daemon: bound to one connection, used for one
// call, then dropped. Making one sends nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/client/method_call.hpp"
#include "bus/connection.hpp"
#include "bus/result.hpp"
#include "bus/values.hpp"
#include "notification/notification_fields.hpp"

namespace pellarin::notification {

class NotifierProxy {
public:
    static constexpr const char* kDestination = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    // Fails ("no bus connection") only when `connection` is empty.
    static bus::Result<NotifierProxy> create(bus::Connection connection);

    // "susssasa{sv}i" -> the daemon id and the unique name of the connection that answered. The
    // message is built now; co_await sends it. No actions, the urgency as the one hint, the
    // daemon's own expiry. To the daemon's well-known name unless `destination` names one
    // daemon (a unique name).
    bus::ReadReply<bus::FromSender<std::uint32_t>> notify(
        const Notification& notification, std::uint32_t replaces_id,
        const char* destination = kDestination) const;
    // "u" -> nothing; to the daemon that issued the id.
    bus::ReadReply<bus::Done> close_notification(std::uint32_t daemon_id,
                                                 const char* destination) const;

private:
    explicit NotifierProxy(bus::Connection connection) : connection_(std::move(connection)) {}
    bus::Connection connection_;
};

}  // namespace pellarin::notification
