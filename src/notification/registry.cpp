#include "notification/registry.hpp"

#include <functional>
#include <random>
#include <string_view>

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

std::size_t PortalKeyHash::operator()(const PortalKey& key) const noexcept {
    return mix(mix(seed_, key.app_id), key.id);
}

void IssuedRegistry::insert(PortalKey key, std::uint32_t daemon_id) {
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(std::move(key), daemon_id);
}

std::optional<std::uint32_t> IssuedRegistry::take(const PortalKey& key) {
    std::lock_guard guard(lock_);
    auto node = entries_.extract(key);
    if (node.empty()) return std::nullopt;
    return node.mapped();
}

}  // namespace pellarin::notification
