// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include <array>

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

}  // namespace

bus::Task<bus::Result<bus::Done>> add_notification(NotificationPortal& portal,
                                                   bus::Connection connection,
                                                   std::string_view app_id, std::string_view id,
                                                   const bus::VariantDict& notification) {
    PELLARIN_INFO(kLogTarget, "AddNotification", log::plain("app_id", app_id), log::plain("id", id),
                  log::quoted_list("keys", KeyList(notification).view()));

    // The texts stay in `notification` and `app_id`, both alive until the call ends.
    NotifyArguments arguments;
    arguments.app_name = app_id;
    arguments.summary = string_or(notification, "title", "");
    arguments.body = string_or(notification, "body", "");
    std::string_view priority = string_or(notification, "priority", "normal");
    arguments.app_icon = icon_name(notification);
    const std::array<bus::VariantEntry, 1> hints{
        {{"urgency", bus::VariantValue::byte(urgency_for_priority(priority))}}};
    arguments.hints = hints;

    // Before the first Notify goes out, so the bus tells of every later change of daemon first.
    portal.daemon_owner.watch(connection);
    auto proxy = NotifierProxy::create(connection, portal.daemon_owner);
    if (!proxy.ok()) co_return bus::Failure{"connect notification daemon: " + proxy.failure()};

    // From here on the pair's earlier calls have all ended, and its later ones wait for this.
    const auto turn = co_await portal.pairs.arrive({app_id, id});
    // A pair that is still shown is updated in place rather than shown a second time. The id goes
    // to the daemon that gave it and to no other: a successor would read it as one of its own.
    const auto shown = portal.issued.find({app_id, id});
    if (shown && portal.daemon_owner.is_current(shown->owner)) {
        arguments.replaces_id = shown->daemon_id;
        auto answer = co_await proxy.value().notify(arguments, shown->owner->c_str());
        if (answer.ok()) {
            const auto& [daemon_id, sender] = answer.value();
            // Only that daemon can answer; another peer's reply is not stored.
            if (sender == *shown->owner &&
                !portal.issued.insert({app_id, id}, {daemon_id, shown->owner}))
                co_return bus::out_of_memory("Not enough memory to remember the notification");
            co_return bus::Done{};
        }
        if (!answer.error().no_recipient && !refused_update(answer.error()))
            co_return bus::in_context("Notify: ", answer.error());
        // That daemon has left the bus, or it refused the update (the user dismissed the
        // notification, say): show it afresh on whichever owns the name now. The old id stays
        // stored until an answer replaces it, in case the daemon still shows that notification.
        arguments.replaces_id = 0;
    }

    const bus::OwnerMark sent = portal.daemon_owner.mark();
    auto answer = co_await proxy.value().notify(arguments);
    if (!answer.ok()) co_return bus::in_context("Notify: ", answer.error());
    const auto& [daemon_id, sender] = answer.value();
    bus::Owner daemon = portal.daemon_owner.answered_by(sender, sent);
    if (daemon == nullptr && portal.daemon_owner.blind()) {
        auto owner = co_await portal.daemon_owner.ask_owner(connection);
        if (owner.ok()) daemon = portal.daemon_owner.confirm(sender, owner.value());
    }
    // An answer from a connection that did not own the name is no daemon's id: forgotten.
    // Shown, but without the memory to remember it, the notification cannot be withdrawn.
    if (daemon != nullptr && !portal.issued.insert({app_id, id}, {daemon_id, std::move(daemon)}))
        co_return bus::out_of_memory("Not enough memory to remember the notification");
    co_return bus::Done{};
}

}  // namespace pellarin::notification
