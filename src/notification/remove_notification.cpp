// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/log.hpp"
#include "notification/notifier_proxy.hpp"
#include "notification/portal.hpp"

namespace pellarin::notification {

bus::Task<bus::Result<bus::Done>> remove_notification(NotificationPortal& portal,
                                                      bus::Connection connection,
                                                      std::string app_id, std::string id,
                                                      PairHash hash) {
    PELLARIN_INFO(kLogTarget, "RemoveNotification", log::plain("app_id", app_id),
                  log::plain("id", id));

    // After every earlier call for the pair: a Remove that arrives while its Add waits on the
    // daemon closes the id that Add gets.
    const HashedKey key({app_id, id}, hash);
    const auto turn = co_await portal.pairs.arrive(key);
    // Taken out before the daemon is asked: whatever the daemon answers, the id is not sent again.
    auto issued = portal.issued.take(key);
    if (!issued) co_return bus::Done{};
    // Its daemon has left or been replaced since: the notification went with it, and the id may
    // name another application's notification now.
    if (!portal.daemon_owner.is_current(issued->owner)) co_return bus::Done{};

    auto proxy = NotifierProxy::create(std::move(connection), portal.daemon_owner);
    if (!proxy.ok()) co_return bus::Failure{"connect notification daemon: " + proxy.error_text()};

    // To the daemon that gave the id, never to a successor. When it has left the bus in the
    // meantime the bus says so, and its notifications went with it.
    auto closed =
        co_await proxy.value().close_notification(issued->daemon_id, issued->owner->c_str());
    if (!closed.ok() && !closed.error().no_recipient)
        co_return bus::in_context("CloseNotification: ", closed.error());
    co_return bus::Done{};
}

}  // namespace pellarin::notification
