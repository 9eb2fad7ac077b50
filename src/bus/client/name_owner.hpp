// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Which connection owns a well-known name, learnt from the bus driver only (its
// NameOwnerChanged signals and GetNameOwner answers), never from who answers a call: so the
// answers of the name's owner can be told from anything another peer sends.
#pragma once

#include <string>
#include <string_view>

#include "bus/client/method_call.hpp"
#include "bus/client/owner.hpp"
#include "bus/client/owner_history.hpp"
#include "bus/client/reply_table.hpp"
#include "bus/connection.hpp"

namespace pellarin::bus {

// An OwnerHistory kept up to date from the bus, and the table that takes the replies to calls
// about the name (and to the watch's own questions to the bus driver).
class NameOwnerWatch final : public NameOwners, private SignalListener {
public:
    explicit NameOwnerWatch(std::string name) : name_(std::move(name)) {}
    NameOwnerWatch(const NameOwnerWatch&) = delete;
    NameOwnerWatch& operator=(const NameOwnerWatch&) = delete;
    ~NameOwnerWatch() = default;

    // Subscribes to the name's owner changes on `connection` and asks for its owner now, once
    // per connection; later calls return at once. When the question cannot be sent, the next
    // call tries again. Call it before the first call whose answer is checked: the bus
    // then answers both first, and tells of every later change before any answer after it.
    void watch(const Connection& connection);

    // The replies to every call made about the name.
    ReplyTable& replies() { return replies_; }

    // Taken just before a call to the name goes out; kept while the call waits.
    OwnerMark mark() { return history_.mark(); }
    // Anyone while the bus does not report the changes: then the answer is checked after.
    bool may_answer(std::string_view sender, const OwnerMark& mark) const override {
        return blind_ || history_.answered_by(sender, mark) != nullptr;
    }
    Owner answered_by(std::string_view sender, const OwnerMark& mark) const {
        return history_.answered_by(sender, mark);
    }
    // Always true without the signals (the bus refused them): then only a call tells.
    bool is_current(const Owner& owner) const { return blind_ || history_.is_current(owner); }

    // Without the signals, an answer from anyone but the owner last heard of is checked by
    // asking the bus who owns the name now (GetNameOwner, "s").
    bool blind() const { return blind_; }
    ReadReply<std::string> ask_owner(const Connection& connection);
    // The bus answered ask_owner with `owner`: `sender` counts if it is that owner.
    Owner confirm(std::string_view sender, std::string_view owner);

private:
    // One of the watch's own questions to the bus driver: answered by the driver only.
    class DriverQuestion final : public ReplyWaiter {
    public:
        using Handler = void (NameOwnerWatch::*)(sd_bus_message* reply);
        DriverQuestion(NameOwnerWatch& watch, Handler handler) : watch_(watch), handler_(handler) {}
        bool accepts(sd_bus_message* reply) const override;
        void answered(sd_bus_message* reply) noexcept override;

    private:
        NameOwnerWatch& watch_;
        Handler handler_;
    };

    // Every signal on a watched connection: the driver's NameOwnerChanged for the name counts.
    void signal(sd_bus_message* message) override;
    // Sends the driver's `member` with the one string argument `text`; negative errno on failure.
    int ask_driver(const Connection& connection, const char* member, const std::string& text,
                   DriverQuestion& question);
    void subscribed(sd_bus_message* reply);
    void first_owner(sd_bus_message* reply);
    void go_blind(std::string_view error);

    std::string name_;
    OwnerHistory history_;
    ReplyTable replies_{this};
    Connection watched_;  // the connection subscribed on
    DriverQuestion subscription_{*this, &NameOwnerWatch::subscribed};
    DriverQuestion first_owner_{*this, &NameOwnerWatch::first_owner};
    bool blind_ = false;
};

}  // namespace pellarin::bus
