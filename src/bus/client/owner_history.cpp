// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/client/owner_history.hpp"

#include <utility>

namespace pellarin::bus {

OwnerMark& OwnerMark::operator=(OwnerMark&& other) noexcept {
    if (this != &other) {
        release();
        history_ = std::exchange(other.history_, nullptr);
        owner_ = std::move(other.owner_);
        changes_ = other.changes_;
    }
    return *this;
}

void OwnerMark::release() noexcept {
    if (history_ != nullptr) std::exchange(history_, nullptr)->unmark(changes_);
}

void OwnerHistory::announce(std::string_view owner) {
    if (owner.empty() ? current_ == nullptr : current_ != nullptr && *current_ == owner) return;
    // The outgoing owner held the name until now.
    if (current_ != nullptr)
        if (auto held = owners_.find(*current_); held != owners_.end())
            held->second.last = changes_;
    ++changes_;
    if (owner.empty()) {
        current_ = nullptr;
    } else if (auto known = owners_.find(owner); known != owners_.end()) {
        // The same connection taking the name back: the same Owner as before.
        current_ = known->second.owner;
        known->second.last = changes_;
    } else {
        current_ = std::make_shared<const std::string>(owner);
        owners_.emplace(*current_, Held{current_, changes_});
    }
    forget_unneeded();
}

OwnerMark OwnerHistory::mark() {
    ++marks_[changes_];
    OwnerMark mark;
    mark.history_ = this;
    mark.owner_ = current_;
    mark.changes_ = changes_;
    return mark;
}

void OwnerHistory::unmark(std::uint64_t changes) noexcept {
    const auto it = marks_.find(changes);
    if (it == marks_.end() || --it->second > 0) return;
    const bool oldest = it == marks_.begin();
    marks_.erase(it);
    if (oldest) forget_unneeded();
}

void OwnerHistory::forget_unneeded() noexcept {
    // An owner whose last change is older than every waiting mark can answer none of them.
    const std::uint64_t oldest = marks_.empty() ? changes_ : marks_.begin()->first;
    std::erase_if(owners_, [&](const auto& entry) {
        return entry.second.last < oldest && entry.second.owner != current_;
    });
    while (owners_.size() > kMostOwners) {
        auto longest_gone = owners_.end();
        for (auto it = owners_.begin(); it != owners_.end(); ++it)
            if (it->second.owner != current_ &&
                (longest_gone == owners_.end() || it->second.last < longest_gone->second.last))
                longest_gone = it;
        owners_.erase(longest_gone);
    }
}

Owner OwnerHistory::answered_by(std::string_view sender, const OwnerMark& mark) const {
    if (mark.owner_ != nullptr && *mark.owner_ == sender) return mark.owner_;
    const auto known = owners_.find(sender);
    if (known == owners_.end()) return nullptr;
    // The current owner holds the name now, so since any mark.
    if (known->second.owner != current_ && known->second.last < mark.changes_) return nullptr;
    return known->second.owner;
}

bool OwnerHistory::is_current(const Owner& owner) const {
    // By name: an owner that lost the name and took it back is the same connection.
    return owner != nullptr && current_ != nullptr && *owner == *current_;
}

}  // namespace pellarin::bus
