// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/notification_fields.hpp"

#include <utility>

namespace pellarin::notification {

std::string_view string_or(const bus::VariantDict& dict, std::string_view key,
                           std::string_view fallback) {
    auto it = dict.find(key);
    if (it != dict.end())
        if (const auto* text = it->second.as_string()) return *text;
    return fallback;
}

std::string_view icon_name(const bus::VariantDict& dict) {
    auto it = dict.find(std::string_view("icon"));
    if (it == dict.end()) return "";
    if (const auto* name = it->second.as_string()) return *name;
    if (const auto* icon = it->second.as_tagged_strings(); icon && icon->tag == "themed")
        return icon->first;
    return "";
}

std::uint8_t urgency_for_priority(std::string_view priority) {
    if (priority == "low") return 0;
    if (priority == "high" || priority == "urgent") return 2;
    return 1;
}

Notification reduce(std::string app_id, std::string id, const bus::VariantDict& dict) {
    return {std::move(app_id),
            std::move(id),
            std::string(string_or(dict, "title", "")),
            std::string(string_or(dict, "body", "")),
            std::string(icon_name(dict)),
            urgency_for_priority(string_or(dict, "priority", "normal"))};
}

KeyList::KeyList(const bus::VariantDict& dict) : size_(dict.size()) {
    std::string_view* out = inline_.data();
    if (size_ > kInline) {
        heap_.resize(size_);
        out = heap_.data();
    }
    data_ = out;
    for (const auto& entry : dict) *out++ = entry.first;
}

}  // namespace pellarin::notification
