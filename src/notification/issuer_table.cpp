// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/issuer_table.hpp"

#include <algorithm>
#include <new>

namespace pellarin::notification {

// Checks the slot held last first, then scans every slot and counts one more pair on a match. A
// new owner takes the first free slot, so the indices of other issuers never move, and the vector
// grows only when no slot is free.
std::optional<std::uint32_t> IssuerTable::hold(const bus::Owner& owner) {
    if (last_ < issuers_.size() && same(issuers_[last_].owner, owner)) {
        ++issuers_[last_].pairs;
        return last_;
    }
    std::optional<std::uint32_t> free;
    for (std::uint32_t i = 0; i < issuers_.size(); ++i) {
        if (same(issuers_[i].owner, owner)) {
            ++issuers_[i].pairs;
            return last_ = i;
        }
        if (!free && issuers_[i].owner == nullptr) free = i;
    }
    if (!free) {
        try {
            issuers_.emplace_back();
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        free = static_cast<std::uint32_t>(issuers_.size() - 1);
    }
    issuers_[*free] = {owner, 1};
    return last_ = *free;
}

void IssuerTable::release(std::uint32_t index) noexcept {
    Issuer& issuer = issuers_[index];
    // The index must come from a hold not yet released. At zero, the null owner marks the slot
    // free for hold to reuse.
    if (--issuer.pairs == 0) issuer.owner = nullptr;
}

// A linear count, because freed slots stay in the vector.
std::size_t IssuerTable::size() const {
    return static_cast<std::size_t>(std::count_if(
        issuers_.begin(), issuers_.end(), [](const Issuer& i) { return i.owner != nullptr; }));
}

}  // namespace pellarin::notification
