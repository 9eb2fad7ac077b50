#include "notification/notification_fields.hpp"

namespace pellarin::notification {

std::string string_or(const bus::VariantDict& dict, std::string_view key, std::string_view fallback) {
    // Heterogeneous lookup needs C++20's transparent unordered lookup; one key copy is cheap.
    auto it = dict.find(std::string(key));
    if (it != dict.end())
        if (const auto* text = it->second.as_string()) return *text;
    return std::string(fallback);
}

std::uint8_t urgency_for_priority(std::string_view priority) {
    if (priority == "low") return 0;
    if (priority == "high" || priority == "urgent") return 2;
    return 1;
}

std::vector<std::string_view> keys_of(const bus::VariantDict& dict) {
    std::vector<std::string_view> keys;
    keys.reserve(dict.size());
    for (const auto& entry : dict) keys.push_back(entry.first);
    return keys;
}

}  // namespace pellarin::notification
