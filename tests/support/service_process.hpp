// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The service binary run as a child on a test bus.
#pragma once

#include <map>
#include <source_location>
#include <string>

#include "support/child_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {

// Where the build put xdg-desktop-portal-pellarin.
std::string service_binary_path();

inline constexpr const char* kPortalBusName = "org.freedesktop.impl.portal.desktop.pellarin";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalInterface = "org.freedesktop.impl.portal.Notification";
inline constexpr const char* kOnlineLine = "xdg-desktop-portal-pellarin online";
inline constexpr const char* kShutdownLine = "shutdown signal received, exiting cleanly";

// Options for the service on `bus`: DBUS_SESSION_BUS_ADDRESS set, NO_COLOR=1, plus `env`
// (which may override either).
ChildOptions service_options(const TestBus& bus, std::map<std::string, std::string> env = {});

// Starts the service on `bus` and waits for its online line; throws std::runtime_error with
// its output when it does not come online.
class ServiceProcess {
public:
    explicit ServiceProcess(const TestBus& bus, std::map<std::string, std::string> env = {},
                            Deadline deadline = deadline_after());
    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
};

// Ends the service the orderly way, with SIGINT, and expects it to exit with status 0. A
// failure names the caller's line.
void expect_orderly_exit(ChildProcess& service,
                         std::source_location caller = std::source_location::current());

}  // namespace pellarin::test
