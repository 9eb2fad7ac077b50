// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Which connection owns a well-known name, learnt from the bus driver only (its
// NameOwnerChanged signals and GetNameOwner answers), never from who answers a call: so the
// answers of the name's owner can be told from anything another peer sends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bus/client/method_call.hpp"
#include "bus/client/owner.hpp"
#include "bus/connection.hpp"
#include "bus/handle.hpp"

namespace pellarin::bus {

// Where the history stood when a call went out to the well-known name.
struct OwnerMark {
    Owner owner;  // null: nobody, or not known yet
    std::uint64_t changes = 0;
};

// The bookkeeping without the bus: fed what the bus driver says.
class OwnerHistory {
public:
    // The driver says `owner` (a unique name; "" for nobody) owns the name now.
    void announce(std::string_view owner);

    OwnerMark mark() const { return {current_, changes_}; }
    // The owner that sent an answer to a call made at `mark`: the owner then or one announced
    // since (the bus hands the call to whoever owns the name when it routes it). Null for any
    // other sender, and for an owner of more than kRecent changes ago.
    Owner answered_by(std::string_view sender, const OwnerMark& mark) const;
    // Whether `owner` owns the name now, as far as the driver has said.
    bool is_current(const Owner& owner) const;

private:
    static constexpr std::uint64_t kRecent = 8;
    Owner current_;
    std::uint64_t changes_ = 0;
    std::array<Owner, kRecent> recent_;  // the owner after change n, at n % kRecent
};

// An OwnerHistory kept up to date from the bus.
class NameOwnerWatch {
public:
    explicit NameOwnerWatch(std::string name) : name_(std::move(name)) {}
    NameOwnerWatch(const NameOwnerWatch&) = delete;
    NameOwnerWatch& operator=(const NameOwnerWatch&) = delete;

    // Subscribes to the name's owner changes on `connection` and asks for its owner now, once;
    // later calls return at once. Call it before the first call whose answer is checked: the bus
    // then answers both first, and tells of every later change before any answer after it.
    void watch(const Connection& connection);

    OwnerMark mark() const { return history_.mark(); }
    Owner answered_by(std::string_view sender, const OwnerMark& mark) const {
        return history_.answered_by(sender, mark);
    }
    // Always true without the signals (the bus refused them): then only a call tells.
    bool is_current(const Owner& owner) const { return blind_ || history_.is_current(owner); }

    // Without the signals, an answer from anyone but the owner last heard of is checked by
    // asking the bus who owns the name now (GetNameOwner, "s").
    bool blind() const { return blind_; }
    ReadReply<std::string> ask_owner(const Connection& connection) const;
    // The bus answered ask_owner with `owner`: `sender` counts if it is that owner.
    Owner confirm(std::string_view sender, std::string_view owner);

private:
    // sd-bus's callbacks; each forwards to the member below. `Error` is always sd_bus_error,
    // which a header cannot name without <systemd/sd-bus.h> (it is an unnamed struct): the one
    // specialisation is defined, and used, in the .cpp.
    template <class Error>
    static int on_owner_changed(sd_bus_message* signal, void* userdata, Error* error) noexcept;
    template <class Error>
    static int on_subscribed(sd_bus_message* reply, void* userdata, Error* error) noexcept;
    template <class Error>
    static int on_first_owner(sd_bus_message* reply, void* userdata, Error* error) noexcept;
    void owner_changed(sd_bus_message* signal);
    void subscribed(sd_bus_message* reply);
    void first_owner(sd_bus_message* reply);
    void go_blind(std::string_view error);

    std::string name_;
    OwnerHistory history_;
    Slot match_;
    Slot first_owner_;
    bool blind_ = false;
};

}  // namespace pellarin::bus
