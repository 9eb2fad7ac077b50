// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/notifier_proxy.hpp"

namespace pellarin::notification {

bus::Result<NotifierProxy> NotifierProxy::create(bus::Connection connection,
                                                 bus::NameOwnerWatch& daemon) {
    if (!connection) return bus::Failure{"no bus connection"};
    return NotifierProxy(std::move(connection), daemon);
}

bus::ReadReply<bus::FromSender<std::uint32_t>> NotifierProxy::notify(
    const NotifyArguments& a, const char* destination) const {
    bus::MethodCall call(connection_, daemon_->replies(), destination, kPath, kInterface, "Notify");
    if (destination[0] != ':') call.answered_by(*daemon_);
    call.arg(a.app_name).arg(a.replaces_id).arg(a.app_icon).arg(a.summary).arg(a.body);
    call.arg(a.actions).arg(a.hints).arg(a.expire_timeout);
    call.when_out_of_memory("Not enough memory to call Notify");
    return {std::move(call), &bus::Reply::read_u32_from_sender};
}

bus::ReadReply<bus::Done> NotifierProxy::close_notification(std::uint32_t daemon_id,
                                                            const char* destination) const {
    bus::MethodCall call(connection_, daemon_->replies(), destination, kPath, kInterface,
                         "CloseNotification");
    call.arg(daemon_id).when_out_of_memory("Not enough memory to call CloseNotification");
    return {std::move(call), &bus::Reply::read_empty};
}

}  // namespace pellarin::notification
