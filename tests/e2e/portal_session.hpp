// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A desktop session for one end-to-end test: a test bus with a monitor on it, the real front
// end, and the service the front end activates through the build tree's files. The test brings
// the notification daemon. Every process the session starts is ended by its pid when it goes,
// and the service is seen to stop cleanly.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus_monitor.hpp"
#include "support/activated_process.hpp"
#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {

using Entries = std::vector<std::pair<std::string, Value>>;

class PortalSession {
public:
    PortalSession();
    // Ends the front end (SIGTERM) and the service (SIGINT, its orderly shutdown), and expects
    // the service to end with its shutdown line.
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    TestBus& bus() { return bus_; }
    BusClient& client() { return client_; }
    const BusMonitor& monitor() const { return *monitor_; }

    // Starts the front end on the build tree's description (front_end_options()) and waits
    // until it owns its name and the service it activates at start is online.
    testing::AssertionResult start();
    // The same in two steps, for a front end started with other options: it owns its name...
    testing::AssertionResult start_front_end(const ChildOptions& options);
    // ...and, where it picked this backend, it has activated the service, which is online.
    // Nothing but the front end's start asks for the service.
    testing::AssertionResult wait_for_service();

    // Once start_front_end() has run.
    ChildProcess& front_end() { return *front_end_; }
    // Its standard error, for failure messages; "" before it starts.
    std::string front_end_output() const;

    // The portal's calls as an unsandboxed application makes them.
    CallResult add_notification(const std::string& id, Entries entries);
    CallResult remove_notification(const std::string& id);

    // Waits until the service has answered `count` of the front end's calls of `member`
    // (AddNotification, RemoveNotification) since the start. The service answers once the
    // daemon has answered it and it has taken the answer.
    testing::AssertionResult wait_for_backend_answers(const std::string& member,
                                                      std::size_t count) const;
    // The unique name of the service, to find its daemon calls in monitor().
    const std::string& service_name() const { return service_name_; }

    // Waits for the service's log line that contains `needle` and returns it whole.
    std::string wait_for_log_line(const std::string& needle);
    // Waits until the service's log holds `count` lines that contain `needle`.
    testing::AssertionResult wait_for_log_lines(const std::string& needle, std::size_t count);

private:
    CallResult call_front_end(const std::string& member, std::vector<Value> args);
    // The unique name that owns `name` now ("" when none does).
    std::string owner_of(const std::string& name);

    TestBus bus_;
    BusClient client_{bus_.address()};
    std::optional<BusMonitor> monitor_;
    std::optional<ChildProcess> front_end_;
    std::optional<ActivatedProcess> service_;
    std::string front_end_name_;
    std::string service_name_;
};

}  // namespace pellarin::test
