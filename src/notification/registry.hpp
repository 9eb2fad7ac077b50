// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// `issued`: the daemon id of every portal notification that can still be withdrawn.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bus/client/owner.hpp"

namespace pellarin::notification {

// A pair looked up by view: calls name the pair with texts that live in their message.
struct PortalKeyView {
    std::string_view app_id;
    std::string_view id;
    friend bool operator==(const PortalKeyView&, const PortalKeyView&) = default;
};

// The pair (app_id, id) exactly as received; equal when both strings are byte-for-byte equal.
struct PortalKey {
    std::string app_id;
    std::string id;
    bool operator==(const PortalKey&) const = default;
    operator PortalKeyView() const { return {app_id, id}; }
};

struct PortalKeyHash {
    using is_transparent = void;
    PortalKeyHash();
    std::size_t operator()(PortalKeyView key) const noexcept;

private:
    std::uint64_t seed_;  // random per process, so peers cannot aim for collisions
};

// A daemon id and the daemon (the connection owning the daemon's name) that handed it out.
struct IssuedId {
    std::uint32_t daemon_id;
    bus::Owner owner;  // never null
    bool operator==(const IssuedId&) const = default;
};

// The map and its lock form one unit; the lock is held for exactly one map operation.
class IssuedRegistry {
public:
    // Stores `issued` for the key, replacing any older id (which is simply dropped). The key's
    // texts are copied only when the pair is new; returns false, storing nothing, when memory
    // for them runs out.
    bool insert(PortalKeyView key, IssuedId issued);
    // The id stored for the key, left in place.
    std::optional<IssuedId> find(PortalKeyView key);
    // Removes the entry and returns its id, if there was one.
    std::optional<IssuedId> take(PortalKeyView key);

private:
    std::mutex lock_;
    std::unordered_map<PortalKey, IssuedId, PortalKeyHash, std::equal_to<>> entries_;
};

}  // namespace pellarin::notification
