// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Who owned a well-known name when, as the bus driver told it: the bookkeeping without the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bus/client/owner.hpp"

namespace pellarin::bus {

class OwnerHistory;

// Where the history stood when a call went out to the well-known name. While a mark lives, the
// history keeps every owner announced since it was taken, so that the call's answer can be told
// from anyone else's however often the name changes hands meanwhile.
class OwnerMark {
public:
    OwnerMark() = default;
    OwnerMark(OwnerMark&& other) noexcept { *this = std::move(other); }
    OwnerMark& operator=(OwnerMark&& other) noexcept;
    OwnerMark(const OwnerMark&) = delete;
    OwnerMark& operator=(const OwnerMark&) = delete;
    ~OwnerMark() { release(); }

    const Owner& owner() const { return owner_; }  // null: nobody, or not known yet
    std::uint64_t changes() const { return changes_; }

private:
    friend class OwnerHistory;
    void release() noexcept;
    OwnerHistory* history_ = nullptr;
    Owner owner_;
    std::uint64_t changes_ = 0;
};

// The bookkeeping without the bus: fed what the bus driver says.
class OwnerHistory {
public:
    // Owners remembered at most, however many marks wait: beyond it the one that lost the name
    // longest ago is forgotten (its late answers then count as nobody's).
    static constexpr std::size_t kMostOwners = 256;

    OwnerHistory() = default;
    OwnerHistory(const OwnerHistory&) = delete;
    OwnerHistory& operator=(const OwnerHistory&) = delete;

    // The driver says `owner` (a unique name; "" for nobody) owns the name now.
    void announce(std::string_view owner);

    // Taken just before a call goes out to the name; outlives the wait for its answer.
    OwnerMark mark();
    // The owner that sent an answer to a call made at `mark`: one that owned the name when the
    // call went out or at any moment since, as the driver announced (the bus hands the call to
    // whoever owns the name when it routes it). Null for any other sender.
    Owner answered_by(std::string_view sender, const OwnerMark& mark) const;
    // Whether `owner` owns the name now, as far as the driver has said.
    bool is_current(const Owner& owner) const;
    const Owner& current() const { return current_; }

    // How many owners are remembered now (the current one and those a waiting mark may need).
    std::size_t remembered() const { return owners_.size(); }

private:
    friend class OwnerMark;
    struct Held {
        Owner owner;
        std::uint64_t last = 0;  // the latest change after which it owned the name
    };
    void unmark(std::uint64_t changes) noexcept;
    // Forgets the owners no waiting mark can need, and the oldest beyond kMostOwners.
    void forget_unneeded() noexcept;

    Owner current_;
    std::uint64_t changes_ = 0;
    // By unique name; the key views the name inside `owner`.
    std::map<std::string_view, Held> owners_;
    // Marks still alive, by the change count they were taken at.
    std::map<std::uint64_t, std::size_t> marks_;
};

}  // namespace pellarin::bus
