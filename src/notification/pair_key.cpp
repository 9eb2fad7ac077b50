// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/pair_key.hpp"

#include <random>

namespace pellarin::notification {

namespace {

std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device() ^ 0xcbf29ce484222325ULL;
    }();
    return seed;
}

// FNV-1a from a per-process starting state, so which keys collide differs from run to run.
std::uint64_t mix(std::uint64_t h, std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    // The length ends each part, keeping ("a", "bc") and ("ab", "c") apart.
    return (h ^ text.size()) * 0x100000001b3ULL;
}

// FNV's last bytes reach the high bits only weakly, and tables place keys by the high bits:
// a final avalanche spreads every byte over all 64.
std::uint64_t spread(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 33);
}

}  // namespace

PairHash hash_pair(PortalKeyView key) noexcept {
    const std::uint64_t app = mix(process_seed(), key.app_id);
    return {spread(app), spread(mix(app, key.id))};
}

}  // namespace pellarin::notification
