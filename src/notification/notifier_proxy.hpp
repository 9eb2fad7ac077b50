// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The client for the freedesktop notification daemon: bound to one connection, used for one
// call, then dropped. Making one sends nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/client/method_call.hpp"
#include "bus/client/name_owner.hpp"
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

    // Fails ("no bus connection") only when `connection` is empty. Answers are taken only from
    // the daemon each call is for: one that `daemon` says owned the name since the call went
    // out, or the one unique name it was sent to.
    static bus::Result<NotifierProxy> create(bus::Connection connection,
                                             bus::NameOwnerWatch& daemon);
    // For a connection known not to be empty.
    NotifierProxy(bus::Connection connection, bus::NameOwnerWatch& daemon)
        : connection_(std::move(connection)), daemon_(&daemon) {}

    // "susssasa{sv}i" -> the daemon id and the unique name of the connection that answered. The
    // message is built now; co_await sends it. No actions, the urgency as the one hint, the
    // daemon's own expiry. To `destination`: the daemon's well-known name (kDestination), whose
    // answer must come from an owner of the name since `sent` (a mark the caller takes just
    // before and keeps while the call waits), or one daemon's unique name (`sent` unused).
    bus::ReadReply<bus::FromSender<std::uint32_t>> notify(const Notification& notification,
                                                          std::uint32_t replaces_id,
                                                          const char* destination,
                                                          const bus::OwnerMark& sent) const;
    // "u" -> nothing; to the daemon that issued the id.
    bus::ReadReply<bus::Done> close_notification(std::uint32_t daemon_id,
                                                 const char* destination) const;

private:
    bus::Connection connection_;
    bus::NameOwnerWatch* daemon_;
};

}  // namespace pellarin::notification
