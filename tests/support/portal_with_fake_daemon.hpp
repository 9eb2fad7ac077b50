// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The set-up most integration tests share: a private bus, the fake notification daemon on it,
// the service online, and a client. Each part is a member a test reaches directly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/bus_client.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {

struct PortalWithFakeDaemon {
    // The daemon runs with `flags` (see its --help); it owns its name before the service starts.
    explicit PortalWithFakeDaemon(std::vector<std::string> flags = {})
        : daemon(bus, std::move(flags)), service(bus), client(bus.address()) {}

    TestBus bus;
    FakeNotificationDaemon daemon;
    ServiceProcess service;
    BusClient client;
};

}  // namespace pellarin::test
