// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/notifier_proxy.hpp"

#include <array>
#include <string>
#include <vector>

namespace pellarin::notification {

// Fails only when `connection` is empty; otherwise the proxy just keeps the connection and a
// pointer to `daemon`, so `daemon` must outlive it.
bus::Result<NotifierProxy> NotifierProxy::create(bus::Connection connection,
                                                 bus::NameOwnerWatch& daemon) {
    if (!connection) return bus::Failure{"no bus connection"};
    return NotifierProxy(std::move(connection), daemon);
}

bus::ReadReply<bus::FromSender<std::uint32_t>> NotifierProxy::notify(
    const Notification& n, std::uint32_t replaces_id, const char* destination,
    const bus::OwnerMark& sent) const {
    bus::MethodCall call(connection_, daemon_->replies(), destination, kPath, kInterface, "Notify");
    // D-Bus unique names begin with ':', so any other destination is taken as the well-known name,
    // and the answer must then come from an owner of that name since `sent`.
    if (destination[0] != ':') call.answered_by(*daemon_, sent);
    // The argument order must match the "susssasa{sv}i" signature.
    call.arg(n.app_id).arg(replaces_id).arg(n.icon).arg(n.title).arg(n.body);
    const std::vector<std::string> no_actions;
    const std::array<bus::VariantEntry, 1> hints{{{"urgency", bus::VariantValue::byte(n.urgency)}}};
    // The -1 timeout leaves expiry to the daemon.
    call.arg(no_actions).arg(hints).arg(std::int32_t{-1});
    call.when_out_of_memory("Not enough memory to call Notify");
    return bus::ReadReply<bus::FromSender<std::uint32_t>>(std::move(call));
}

bus::ReadReply<bus::Done> NotifierProxy::close_notification(std::uint32_t daemon_id,
                                                            const char* destination) const {
    bus::MethodCall call(connection_, daemon_->replies(), destination, kPath, kInterface,
                         "CloseNotification");
    // The only argument is the id the daemon returned from Notify.
    call.arg(daemon_id).when_out_of_memory("Not enough memory to call CloseNotification");
    return bus::ReadReply<bus::Done>(std::move(call));
}

}  // namespace pellarin::notification
