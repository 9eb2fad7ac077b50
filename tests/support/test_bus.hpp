// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A private session bus for one test: its own dbus-daemon with its own config file in a fresh
// temporary directory, never the user's bus and never the machine's service directories.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/deadline.hpp"

namespace pellarin::test {

class TestBus {
public:
    // Writes the config (type session, listen unix:path=<dir>/bus, auth EXTERNAL, allow-all
    // policy, <servicedir> <dir>/services) and starts dbus-daemon --nofork on it with a clean
    // environment; returns once the daemon printed its address. Throws when it does not.
    // `extra_policy` (rules such as <deny .../>) goes at the end of the default policy.
    explicit TestBus(Deadline deadline = deadline_after(), const std::string& extra_policy = "");
    // Kills and reaps the daemon, then removes the directory.
    ~TestBus();
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    // As printed by the daemon, e.g. "unix:path=/tmp/pellarin-bus-Ab12Cd/bus,guid=...".
    const std::string& address() const { return address_; }
    pid_t pid() const { return daemon_->pid(); }
    const std::filesystem::path& directory() const { return directory_; }
    // Empty until write_service_file() puts something there; the bus rereads it on demand.
    std::filesystem::path service_dir() const { return directory_ / "services"; }

    // Makes `name` activatable: the bus runs `exec` (argv, quoted for the Exec= line) on the
    // first call to it. The started process inherits the bus's clean environment plus
    // DBUS_SESSION_BUS_ADDRESS, and the bus's stdout/stderr (see daemon()). Returns the path.
    std::filesystem::path write_service_file(std::string_view name,
                                             const std::vector<std::string>& exec) const;

    // SIGKILL and reap: the bus vanishes under its clients (for fault tests).
    void kill();

    // The dbus-daemon process, with its captured output.
    ChildProcess& daemon() { return *daemon_; }

private:
    std::filesystem::path directory_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
};

// One argument as the bus's Exec= parser reads it back unchanged.
std::string exec_quoted(std::string_view arg);

}  // namespace pellarin::test
