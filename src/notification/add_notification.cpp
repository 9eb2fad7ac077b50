// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include <array>

#include "log/log.hpp"
#include "notification/notification_fields.hpp"
#include "notification/notifier_proxy.hpp"
#include "notification/portal.hpp"

namespace pellarin::notification {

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

    // Before the first Notify goes out, so every later change of daemon is seen.
    portal.daemon_owner.watch(connection);
    auto proxy = NotifierProxy::create(std::move(connection));
    if (!proxy.ok()) co_return bus::Failure{"connect notification daemon: " + proxy.failure()};

    // From here on the pair's earlier calls have all ended, and its later ones wait for this.
    const auto turn = co_await portal.pairs.arrive({app_id, id});
    // A pair that is still shown is updated in place rather than shown a second time; an id
    // from a daemon that has gone since would name some other notification of the new one.
    const auto shown = portal.issued.find({app_id, id});
    if (shown && portal.daemon_owner.is_current(shown->owner))
        arguments.replaces_id = shown->daemon_id;
    auto answer = co_await proxy.value().notify(arguments);
    if (!answer.ok()) co_return bus::in_context("Notify: ", answer.error());

    const auto& [daemon_id, daemon] = answer.value();
    // Shown, but without the memory to remember it, the notification cannot be withdrawn.
    if (!portal.issued.insert({app_id, id}, {daemon_id, portal.daemon_owner.stamp(daemon)}))
        co_return bus::out_of_memory("Not enough memory to remember the notification");
    co_return bus::Done{};
}

}  // namespace pellarin::notification
