// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Which connection owns a well-known name, followed through the bus's NameOwnerChanged signals,
// so that what an earlier owner handed out can be told from what the current one did.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/client/owner_stamp.hpp"
#include "bus/connection.hpp"
#include "bus/handle.hpp"

struct sd_bus_message;

namespace pellarin::bus {

// The bookkeeping without the bus: fed the owner changes and the senders of answers.
class OwnerHistory {
public:
    // Never the stamp of the current owner.
    static constexpr OwnerStamp kGone = 0;

    // The name went to `new_owner` (a unique name; "" when nobody owns it now).
    void owner_changed(std::string_view new_owner);

    // The stamp for an answer sent by `sender` (a unique name): the current owner's, or kGone
    // when `sender` does not own the name now. Until the first change is seen, the first sender
    // is taken to be the owner: a call to the name reaches whoever owns it.
    OwnerStamp stamp(std::string_view sender);

    bool is_current(OwnerStamp stamp) const { return stamp == current_; }

private:
    std::string owner_;
    bool owner_known_ = false;
    OwnerStamp current_ = kGone + 1;
};

// An OwnerHistory kept up to date from the bus.
class NameOwnerWatch {
public:
    explicit NameOwnerWatch(std::string name) : name_(std::move(name)) {}
    NameOwnerWatch(const NameOwnerWatch&) = delete;
    NameOwnerWatch& operator=(const NameOwnerWatch&) = delete;

    // Subscribes to the name's owner changes on `connection`, once; later calls return at once.
    // Call it before sending anything whose answer is stamped: the bus then handles the
    // subscription first, and tells of every later change before any answer that follows it.
    void watch(const Connection& connection);

    OwnerStamp stamp(std::string_view sender) { return history_.stamp(sender); }
    // Always true when the bus refused the subscription: then no change can be seen.
    bool is_current(OwnerStamp stamp) const { return blind_ || history_.is_current(stamp); }

private:
    // sd-bus's callbacks for the match and its subscription; each forwards to the member below.
    // `Error` is always sd_bus_error, which a header cannot name without <systemd/sd-bus.h>
    // (it is an unnamed struct): the one specialisation is defined, and used, in the .cpp.
    template <class Error>
    static int on_owner_changed(sd_bus_message* signal, void* userdata, Error* error) noexcept;
    template <class Error>
    static int on_subscribed(sd_bus_message* reply, void* userdata, Error* error) noexcept;
    void owner_changed(sd_bus_message* signal);
    void subscribed(sd_bus_message* reply);

    std::string name_;
    OwnerHistory history_;
    Slot slot_;
    bool blind_ = false;
};

}  // namespace pellarin::bus
