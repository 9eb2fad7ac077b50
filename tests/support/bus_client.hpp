// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A raw D-Bus client for tests: sends exactly the message a test describes (any body, no
// interface, odd flags) and hands back exactly what came back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bus_value.hpp"
#include "support/call_result.hpp"
#include "support/deadline.hpp"

struct sd_bus;
struct sd_bus_message;

namespace pellarin::test {

struct MethodCall {
    std::string destination{};  // "" sends no destination field
    std::string path{};
    std::optional<std::string> interface {};  // nullopt sends no interface field
    std::string member{};
    std::vector<Value> args{};  // the body, in order
    // Runs after `args` are appended, before sending: raw appends, header flags.
    std::function<void(sd_bus_message*)> customize{};
};

// One reply of a batch: `index` is the call's position in the order the calls were started.
struct Arrival {
    std::size_t index;
    CallResult result;
};

class BusClient {
public:
    // Connects to `address` as a bus client (authenticate, Hello); throws std::system_error.
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    sd_bus* raw() const { return bus_; }
    std::string unique_name() const;

    // Sends the call (no sd-bus timeout) and runs the connection until its reply arrives;
    // NoAnswer when `deadline` passes first, and the call is then forgotten.
    CallResult call(const MethodCall& call, Deadline deadline = deadline_after());

    // Concurrent calls. start_call sends at once and returns the call's index (0, 1, ... per
    // client); replies are collected, in the order they arrive, whenever the connection runs.
    std::size_t start_call(const MethodCall& call);
    testing::AssertionResult wait_for_arrivals(std::size_t count,
                                               Deadline deadline = deadline_after());
    const std::vector<Arrival>& arrivals() const { return arrivals_; }

    // Sends every call before reading any reply; returns the replies in arrival order, with
    // `index` the position in `calls`. Calls still unanswered at the deadline are left out.
    std::vector<Arrival> call_concurrently(const std::vector<MethodCall>& calls,
                                           Deadline deadline = deadline_after());

    // org.freedesktop.DBus; these throw std::runtime_error when the bus answers with an error.
    bool name_has_owner(const std::string& name);
    std::optional<std::string> get_name_owner(const std::string& name);        // nullopt: no owner
    std::uint32_t request_name(const std::string& name, std::uint32_t flags);  // the reply code
    std::uint32_t release_name(const std::string& name);
    std::uint32_t connection_unix_pid(const std::string& name);

    // Waits on NameOwnerChanged until `name` has an owner (has none, for _gone).
    testing::AssertionResult wait_for_name(const std::string& name,
                                           Deadline deadline = deadline_after());
    testing::AssertionResult wait_for_name_gone(const std::string& name,
                                                Deadline deadline = deadline_after());

    // Runs the connection (dispatching replies and signals) until `done` holds or the deadline.
    bool process_until(const std::function<bool()>& done, Deadline deadline);

private:
    struct Pending;
    Pending& send(const MethodCall& call, std::size_t index, std::vector<Arrival>* sink);
    void forget_answered();
    CallResult call_bus(const char* member, std::vector<Value> args);
    testing::AssertionResult wait_for_owner_state(const std::string& name, bool owned,
                                                  Deadline deadline);

    sd_bus* bus_ = nullptr;
    std::list<std::unique_ptr<Pending>> pending_;
    std::vector<Arrival> arrivals_;
    std::size_t started_ = 0;
};

}  // namespace pellarin::test
