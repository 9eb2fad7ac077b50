// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// org.freedesktop.impl.portal.Notification as the object server sees it: its description and
// its method table.
#pragma once

#include <memory>

#include "bus/server/interface.hpp"
#include "notification/portal.hpp"

namespace pellarin::notification {

inline constexpr const char* kPortalInterface = "org.freedesktop.impl.portal.Notification";

// Owns the portal; its methods run on it.
class PortalInterface : public bus::Interface {
public:
    explicit PortalInterface(std::unique_ptr<NotificationPortal> portal);

private:
    std::unique_ptr<NotificationPortal> portal_;
};

}  // namespace pellarin::notification
