// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// org.freedesktop.impl.portal.Notification as the object server sees it.
#pragma once

#include <memory>

#include "bus/interface.hpp"
#include "notification/portal.hpp"

namespace pellarin::notification {

inline constexpr const char* kPortalInterface = "org.freedesktop.impl.portal.Notification";

class PortalInterface : public bus::Interface {
public:
    explicit PortalInterface(std::unique_ptr<NotificationPortal> portal)
        : portal_(std::move(portal)) {}

    std::string_view name() const override { return kPortalInterface; }
    std::string_view description() const override;
    std::optional<bus::Task<void>> dispatch(std::string_view member,
                                            bus::IncomingCall& call) override;

private:
    std::unique_ptr<NotificationPortal> portal_;
};

}  // namespace pellarin::notification
