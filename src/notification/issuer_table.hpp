// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The daemon connections that issued the stored ids, each kept once: a stored pair names its
// issuer by a small index instead of holding the owner itself. Owners are few (one per start
// of the daemon), pairs are many.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bus/client/owner.hpp"

namespace pellarin::notification {

class IssuerTable {
public:
    // The index of `owner`, which one more pair now names; nothing when memory runs out.
    std::optional<std::uint32_t> hold(const bus::Owner& owner);
    // One pair less names the issuer at `index`; the last one lets the slot go.
    void release(std::uint32_t index) noexcept;
    const bus::Owner& owner(std::uint32_t index) const { return issuers_[index].owner; }
    // Issuers that some pair names.
    std::size_t size() const;

private:
    struct Issuer {
        bus::Owner owner;  // null while the slot is free
        std::uint64_t pairs = 0;
    };
    static bool same(const bus::Owner& a, const bus::Owner& b) {
        return a == b || (a != nullptr && b != nullptr && *a == *b);
    }
    std::vector<Issuer> issuers_;
    std::uint32_t last_ = 0;  // the one held last: nearly every id comes from the current owner
};

}  // namespace pellarin::notification
