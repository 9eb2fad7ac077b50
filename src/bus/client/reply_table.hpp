// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Replies to outgoing calls, taken only from the connection each call was for. sd-bus matches a
// reply to its call by serial alone, whoever sent it, so a peer that predicts a serial could
// answer in another's place. Calls sent through a ReplyTable are matched by serial here, in a
// filter of our own, and then by sender: a reply from anyone the call was not for is dropped
// and the call keeps waiting for its real answer.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bus/connection.hpp"
#include "bus/handle.hpp"

struct sd_bus;
struct sd_bus_message;

namespace pellarin::bus {

class ReplyTable;

// One call waiting for its reply. Destroying it (or stop_waiting) cancels the wait.
class ReplyWaiter {
public:
    ReplyWaiter() = default;
    ReplyWaiter(const ReplyWaiter&) = delete;
    ReplyWaiter& operator=(const ReplyWaiter&) = delete;
    virtual ~ReplyWaiter() { stop_waiting(); }

    void stop_waiting() noexcept;

    // Whether `reply` comes from a connection the call was for. An error from the bus driver
    // always counts: the bus answers for a destination that is not there or has left, and it
    // stamps the sender, so no peer can send one in its name.
    virtual bool accepts(sd_bus_message* reply) const = 0;
    // The reply, or null when the connection ended first.
    virtual void answered(sd_bus_message* reply) noexcept = 0;

private:
    friend class ReplyTable;
    ReplyTable* table_ = nullptr;
    sd_bus* bus_ = nullptr;
    std::uint64_t serial_ = 0;
};

// What the table's filter passes on besides replies: the connection's signals.
class SignalListener {
public:
    virtual void signal(sd_bus_message* message) = 0;

protected:
    ~SignalListener() = default;
};

class ReplyTable {
public:
    explicit ReplyTable(SignalListener* signals = nullptr) : signals_(signals) {}
    ReplyTable(const ReplyTable&) = delete;
    ReplyTable& operator=(const ReplyTable&) = delete;
    ~ReplyTable();

    // Makes sure this table's filter sees `connection`'s messages. Negative errno on failure.
    int attach(const Connection& connection);

    // Sends `call` (a method call that expects a reply) on `connection` and hands its reply to
    // `waiter`, which must not be waiting already. Negative errno when it cannot be sent.
    int send(const Connection& connection, sd_bus_message* call, ReplyWaiter& waiter);

private:
    friend class ReplyWaiter;
    struct Link {
        Connection connection;
        Slot filter;
        using Waiting = std::unordered_map<std::uint64_t, ReplyWaiter*>;
        Waiting waiting;  // by the call's serial
        // The entry of the call answered last, kept for the next call: a steady flow of calls
        // allocates no entries.
        Waiting::node_type spare;
    };
    // sd-bus's filter; forwards to receive(). `Error` is always sd_bus_error, which a header
    // cannot name without <systemd/sd-bus.h>: the one specialisation lives in the .cpp.
    template <class Error>
    static int on_message(sd_bus_message* message, void* userdata, Error* error) noexcept;
    int receive(sd_bus_message* message);
    Link* find(const sd_bus* bus);
    void forget(ReplyWaiter& waiter) noexcept;
    // The connection has ended: every call still waiting on it fails, and the link goes.
    void ended(Link& link);

    SignalListener* signals_;
    std::vector<std::unique_ptr<Link>> links_;  // one per connection in use, usually one
};

}  // namespace pellarin::bus
