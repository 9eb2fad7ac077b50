// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/registry.hpp"

#include <functional>
#include <new>
#include <random>
#include <string_view>
#include <utility>

namespace pellarin::notification {

namespace {
std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device() ^ 0xcbf29ce484222325ULL;
    }();
    return seed;
}
}  // namespace

PortalKeyHash::PortalKeyHash() : seed_(process_seed()) {}

namespace {
// FNV-1a from a per-process starting state, so which keys collide differs from run to run.
std::uint64_t mix(std::uint64_t h, std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    // The length ends each part, keeping ("a", "bc") and ("ab", "c") apart.
    return (h ^ text.size()) * 0x100000001b3ULL;
}
}  // namespace

std::size_t PortalKeyHash::operator()(PortalKeyView key) const noexcept {
    return mix(mix(seed_, key.app_id), key.id);
}

bool IssuedRegistry::insert(PortalKeyView key, IssuedId issued) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        it->second = std::move(issued);
        return true;
    }
    try {
        entries_.emplace(PortalKey{std::string(key.app_id), std::string(key.id)},
                         std::move(issued));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::optional<IssuedId> IssuedRegistry::find(PortalKeyView key) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<IssuedId> IssuedRegistry::take(PortalKeyView key) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const IssuedId issued = it->second;
    entries_.erase(it);
    return issued;
}

}  // namespace pellarin::notification
