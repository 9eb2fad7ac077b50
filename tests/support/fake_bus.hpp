// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A bus of the test's own for exactly one client, with no dbus-daemon behind it: it listens on
// a unix socket, authenticates the client, answers Hello (unique name ":1.1") and AddMatch /
// RemoveMatch, and holds RequestName until the test answers it. Everything the fake bus does
// happens inside the test's calls, so nothing is answered behind the test's back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/deadline.hpp"

struct sd_bus;
struct sd_bus_message;

namespace pellarin::test {

class FakeBus {
public:
    static constexpr const char* kClientName = ":1.1";

    // Creates the socket; throws std::system_error.
    FakeBus();
    ~FakeBus();
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    // "unix:path=<dir>/bus".
    std::string address() const;

    // Accepts the client and serves it until its RequestName call has arrived.
    testing::AssertionResult wait_for_name_request(Deadline deadline = deadline_after());
    // The held request's arguments, e.g. "org.example.Name 6"; empty before it arrives.
    std::string name_request() const;
    // Answers the held RequestName with `code`.
    void answer_name_request(std::uint32_t code);

    // Sends org.freedesktop.DBus.Peer.Ping to the client's unique name and serves until the
    // empty method return comes back.
    testing::AssertionResult ping_client(Deadline deadline = deadline_after());

    // Serves the client until `done` holds (checked at least every 20 ms) or the deadline.
    bool serve_until(const std::function<bool()>& done, Deadline deadline = deadline_after());

private:
    testing::AssertionResult accept_client(Deadline deadline);
    // Processes what the client sent; false once the connection is gone.
    bool process();
    void answer_bus_call(sd_bus_message* call);

    std::filesystem::path directory_;
    int listener_ = -1;
    sd_bus* bus_ = nullptr;
    sd_bus_message* name_request_ = nullptr;
    std::string name_request_text_;
};

}  // namespace pellarin::test
