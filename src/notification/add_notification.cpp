// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include <utility>

#include "log/log.hpp"
#include "notification/notification_fields.hpp"
#include "notification/notifier_proxy.hpp"
#include "notification/portal.hpp"

namespace pellarin::notification {

namespace {

// An error reply to an update: the daemon knows the id no more (or never did), so the
// notification is sent once more as a new one. Said at debug level, as the retry may fail too.
bool refused_update(const bus::Failure& failure) {
    if (!failure.error_reply) return false;
    PELLARIN_DEBUG(kLogTarget, "the daemon refused an update; showing the notification afresh",
                   log::quoted("error", failure.description));
    return true;
}

// Whether the connection `sender` owns the daemon's name now, asked of the bus; only a watch
// without the driver's signals needs it, so it has a frame of its own.
bus::Task<bus::Result<bus::Owner>> confirm_owner(NotificationPortal& portal,
                                                 const bus::Connection& connection,
                                                 std::string sender) {
    auto owner = co_await portal.daemon_owner.ask_owner(connection);
    if (!owner.ok()) co_return bus::Owner();
    co_return portal.daemon_owner.confirm(sender, owner.value());
}

// The daemon id to update and the daemon that gave it, when the pair is still shown by the
// daemon that owns the name now; 0 and nobody otherwise.
std::uint32_t shown_by_current(NotificationPortal& portal, const HashedKey& key,
                               bus::Owner& daemon) {
    auto shown = portal.issued.find(key);
    if (!shown || !portal.daemon_owner.is_current(shown->owner)) return 0;
    daemon = std::move(shown->owner);
    return shown->daemon_id;
}

// The part of an AddNotification that waits: its frame holds the texts and the awaiters, never
// the call's dictionary or the key list of its log line. `key` comes with the pair's hash only:
// its views are set here, to the texts the frame keeps (one key in the frame, not two).
bus::Task<bus::Result<bus::Done>> show(NotificationPortal& portal, bus::Connection connection,
                                       Notification notification, HashedKey key) {
    key.key = {notification.app_id, notification.id};
    // From here on the pair's earlier calls have all ended, and its later ones wait for this.
    const auto turn = co_await portal.pairs.arrive(key);

    // Before the first Notify goes out, so the bus tells of every later change of daemon first.
    portal.daemon_owner.watch(connection);
    // The proxy alone in the frame, not a Result around it: a call waiting in its pair's line
    // holds this frame.
    if (!connection) co_return bus::Failure{"connect notification daemon: no bus connection"};
    const NotifierProxy proxy(connection, portal.daemon_owner);

    // A pair that is still shown is updated in place rather than shown a second time. The id goes
    // to the daemon that gave it and to no other: a successor would read it as one of its own.
    bus::Owner shown_by;
    std::uint32_t replaces_id = shown_by_current(portal, key, shown_by);

    // At most twice: a second time, as a new notification, only when the update fails because
    // the daemon that showed the pair has left the bus or refused it.
    for (;;) {
        bus::OwnerMark sent;
        if (!shown_by) sent = portal.daemon_owner.mark();
        auto answer =
            co_await proxy.notify(notification, replaces_id,
                                  shown_by ? shown_by->c_str() : NotifierProxy::kDestination, sent);
        if (!answer.ok()) {
            if (!shown_by || (!answer.error().no_recipient && !refused_update(answer.error())))
                co_return bus::in_context("Notify: ", answer.error());
            // That daemon has left the bus, or it refused the update (the user dismissed the
            // notification, say): show it afresh on whichever owns the name now. The old id stays
            // stored until an answer replaces it, in case the daemon still shows that notification.
            shown_by = nullptr;
            replaces_id = 0;
            continue;
        }
        const auto& [daemon_id, sender] = answer.value();
        bus::Owner daemon;
        if (shown_by) {
            // Only the daemon asked can answer an update.
            if (sender == *shown_by) daemon = std::move(shown_by);
        } else {
            daemon = portal.daemon_owner.answered_by(sender, sent);
            if (daemon == nullptr && portal.daemon_owner.blind()) {
                auto confirming = confirm_owner(portal, connection, sender);
                if (!confirming) co_return bus::out_of_memory(bus::detail::kNoMemoryToFinish);
                auto confirmed = co_await confirming;
                if (!confirmed.ok()) co_return confirmed.error();
                daemon = std::move(confirmed.value());
            }
        }
        // An answer from a connection that did not own the name is no daemon's id: forgotten.
        // Shown, but without the memory to remember it, the notification cannot be withdrawn.
        if (daemon != nullptr && !portal.issued.insert(key, {daemon_id, std::move(daemon)}))
            co_return bus::out_of_memory("Not enough memory to remember the notification");
        co_return bus::Done{};
    }
}

}  // namespace

bus::Task<bus::Result<bus::Done>> add_notification(NotificationPortal& portal,
                                                   bus::Connection connection, std::string app_id,
                                                   std::string id, PairHash hash,
                                                   bus::VariantDict& notification) {
    PELLARIN_INFO(kLogTarget, "AddNotification", log::plain("app_id", app_id), log::plain("id", id),
                  log::quoted_list("keys", KeyList(notification).view()));
    return show(portal, std::move(connection),
                reduce(std::move(app_id), std::move(id), notification), HashedKey({}, hash));
}

}  // namespace pellarin::notification
