// Reducing the portal's notification dictionary to what the daemon is told.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus.hpp"

namespace pellarin::notification {

// The dictionary's string value under `key`, or `fallback` when the key is absent or its
// value is of any other type.
std::string string_or(const bus::VariantDict& dict, std::string_view key, std::string_view fallback);

// "low" -> 0, "high" and "urgent" -> 2, anything else -> 1 (exact, case-sensitive).
std::uint8_t urgency_for_priority(std::string_view priority);

// The dictionary's keys, in its own order, for the log line.
std::vector<std::string_view> keys_of(const bus::VariantDict& dict);

}  // namespace pellarin::notification
