// `issued`: the daemon id of every portal notification that can still be withdrawn.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pellarin::notification {

// The pair (app_id, id) exactly as received; equal when both strings are byte-for-byte equal.
struct PortalKey {
    std::string app_id;
    std::string id;
    bool operator==(const PortalKey&) const = default;
};

struct PortalKeyHash {
    PortalKeyHash();
    std::size_t operator()(const PortalKey& key) const noexcept;

private:
    std::uint64_t seed_;  // random per process, so peers cannot aim for collisions
};

// The map and its lock form one unit; the lock is held for exactly one map operation.
class IssuedRegistry {
public:
    // Stores `daemon_id` for the key, replacing any older id (which is simply dropped).
    void insert(PortalKey key, std::uint32_t daemon_id);
    // Removes the entry and returns its daemon id, if there was one.
    std::optional<std::uint32_t> take(const PortalKey& key);

private:
    std::mutex lock_;
    std::unordered_map<PortalKey, std::uint32_t, PortalKeyHash> entries_;
};

}  // namespace pellarin::notification
