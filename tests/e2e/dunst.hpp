// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// dunst, a real notification daemon from the Debian archive, on a test bus and a virtual X
// display of its own (Xvfb). What it shows is read the way dunstctl reads it: the lengths of
// its queues (`dunstctl count`) and the notifications it has closed (`dunstctl history`).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {

// Xvfb on the first free display number; ended with SIGTERM, so that it removes its lock file.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":N", for DISPLAY

private:
    ChildProcess process_;
    std::string name_;
};

// What dunst has closed, newest first: the fields of `dunstctl history` the tests look at.
struct ClosedNotification {
    std::string appname;
    std::string summary;
    std::string body;
    bool operator==(const ClosedNotification&) const = default;
};
void PrintTo(const ClosedNotification& n, std::ostream* out);

class Dunst {
public:
    // Starts dunst on `bus` and `display` with a configuration that keeps every notification
    // shown until it is closed, and waits until it owns org.freedesktop.Notifications.
    Dunst(const TestBus& bus, const VirtualDisplay& display, BusClient& client);
    // Ends it with SIGTERM.
    ~Dunst();
    Dunst(const Dunst&) = delete;
    Dunst& operator=(const Dunst&) = delete;

    ChildProcess& process() { return process_; }
    // Ends it and waits until its name is gone, as a daemon that quits does.
    testing::AssertionResult quit();

    // `dunstctl count displayed` and `dunstctl count waiting`.
    std::uint32_t displayed();
    std::uint32_t waiting();
    // `dunstctl history`.
    std::vector<ClosedNotification> history();
    // `dunstctl close-all`: what was shown moves to the history.
    void close_all();

private:
    std::uint32_t queue_length(const std::string& property);

    BusClient& client_;
    ChildProcess process_;
    bool running_ = true;
};

}  // namespace pellarin::test
