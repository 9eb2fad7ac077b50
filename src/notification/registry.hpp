// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// `issued`: the daemon id of every portal notification that can still be withdrawn.
//
// Each stored pair is one block: its id's bytes inline after a 24-byte head that names its app
// id, kept once per application, and its issuer, an index into the table of daemon
// connections. The table behind the pairs holds one pointer per slot (probe_table.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "bus/client/owner.hpp"
#include "notification/issuer_table.hpp"
#include "notification/pair_key.hpp"
#include "notification/probe_table.hpp"

namespace pellarin::notification {

// A daemon id and the daemon (the connection owning the daemon's name) that handed it out.
struct IssuedId {
    std::uint32_t daemon_id;
    bus::Owner owner;  // never null
    bool operator==(const IssuedId&) const = default;
};

// The map and its lock form one unit; the lock is held for exactly one map operation.
class IssuedRegistry {
public:
    IssuedRegistry() = default;
    IssuedRegistry(const IssuedRegistry&) = delete;
    IssuedRegistry& operator=(const IssuedRegistry&) = delete;
    ~IssuedRegistry();

    // Stores `issued` for the key, replacing any older id (which is simply dropped). The key's
    // texts are copied only when the pair is new; returns false, storing nothing, when memory
    // for them runs out.
    bool insert(const HashedKey& key, const IssuedId& issued);
    // The id stored for the key, left in place.
    std::optional<IssuedId> find(const HashedKey& key);
    // Removes the entry and returns its id, if there was one.
    std::optional<IssuedId> take(const HashedKey& key);

    // Stored pairs, and the distinct app ids and issuers they name.
    std::size_t size();
    std::size_t apps();
    std::size_t issuers();

private:
    struct App;
    struct Pair;

    static auto same_pair(const HashedKey& key);
    Pair* find_pair(const HashedKey& key) const;
    // The app id's record with one more pair naming it, added when new; null without memory.
    App* hold_app(const HashedKey& key);
    void release_app(App* app) noexcept;
    void free_pair(Pair* pair) noexcept;

    std::mutex lock_;
    ProbeTable<Pair> pairs_;
    ProbeTable<App> apps_;
    IssuerTable issuers_;
};

}  // namespace pellarin::notification
