// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The object served at /org/freedesktop/portal/desktop and its two operations.
#pragma once

#include <string>
#include <string_view>

#include "bus/client/name_owner.hpp"
#include "bus/connection.hpp"
#include "bus/result.hpp"
#include "bus/task.hpp"
#include "bus/values.hpp"
#include "notification/pair_queue.hpp"
#include "notification/registry.hpp"

namespace pellarin::notification {

inline constexpr std::string_view kLogTarget = "xdg_desktop_portal_pellarin::notification";

struct NotificationPortal {
    IssuedRegistry issued;
    // Each operation acts on its pair only in its turn, so one pair's calls never overlap.
    PairQueue pairs;
    // Who owns the daemon's name: ids from an owner that has gone mean nothing to the next.
    bus::NameOwnerWatch daemon_owner{"org.freedesktop.Notifications"};
};

// Each operation ends with success or with the one failure text the caller receives. An
// operation logs its call at once, then waits until every earlier call for its pair has ended.
// `hash` is hash_pair({app_id, id}), taken by the caller that looked at the pair's line first.

// Shows the notification through the daemon and remembers its daemon id. Logs the call and
// moves the texts it needs out of `notification` before it returns: the dictionary may go then.
bus::Task<bus::Result<bus::Done>> add_notification(NotificationPortal& portal,
                                                   bus::Connection connection, std::string app_id,
                                                   std::string id, PairHash hash,
                                                   bus::VariantDict& notification);

// Forgets the pair and asks the daemon to withdraw its notification; an unknown pair is a
// no-op that succeeds.
bus::Task<bus::Result<bus::Done>> remove_notification(NotificationPortal& portal,
                                                      bus::Connection connection,
                                                      std::string app_id, std::string id,
                                                      PairHash hash);

}  // namespace pellarin::notification
