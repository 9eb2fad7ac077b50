// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A pair (app_id, id) as calls name it, and its hash, taken once per call.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellarin::notification {

// A pair looked up by view: calls name the pair with texts that they keep for their length.
// Equal when both strings are byte-for-byte equal.
struct PortalKeyView {
    std::string_view app_id;
    std::string_view id;
    friend bool operator==(const PortalKeyView&, const PortalKeyView&) = default;
};

// Seeded per process, so peers cannot aim for collisions. `app` covers the app id alone (the
// registry keeps each app id once); `pair` continues it over the id.
struct PairHash {
    std::uint64_t app;
    std::uint64_t pair;
};

PairHash hash_pair(PortalKeyView key) noexcept;

// A call's pair with its hash: what the pair queue and the registry look it up by.
struct HashedKey {
    explicit HashedKey(PortalKeyView view) : key(view), hash(hash_pair(view)) {}
    HashedKey(std::string_view app_id, std::string_view id)
        : HashedKey(PortalKeyView{app_id, id}) {}
    // The same texts, hashed already (before they moved to where the call keeps them).
    HashedKey(PortalKeyView view, PairHash known) : key(view), hash(known) {}

    PortalKeyView key;
    PairHash hash;
};

}  // namespace pellarin::notification
