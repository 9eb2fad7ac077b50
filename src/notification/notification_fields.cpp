// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/notification_fields.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace pellarin::notification {

namespace {

template <class Dict>
using TextOf = std::conditional_t<std::is_const_v<Dict>, const std::string, std::string>;

// The string under `key` when the key is present and holds one, else null; const or not as the
// dictionary is.
template <class Dict>
TextOf<Dict>* string_at(Dict& dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : std::get_if<std::string>(&it->second.value);
}

// The string holding the icon name the daemon is told, or null.
template <class Dict>
TextOf<Dict>* icon_at(Dict& dict) {
    auto it = dict.find(std::string_view("icon"));
    if (it == dict.end()) return nullptr;
    if (auto* name = std::get_if<std::string>(&it->second.value)) return name;
    auto* icon = std::get_if<bus::TaggedStrings>(&it->second.value);
    return icon != nullptr && icon->tag == "themed" ? &icon->first : nullptr;
}

// Moved out of the dictionary: a text is never held twice.
std::string take(std::string* text) {
    return text != nullptr ? std::move(*text) : std::string();
}

}  // namespace

std::string_view string_or(const bus::VariantDict& dict, std::string_view key,
                           std::string_view fallback) {
    const std::string* text = string_at(dict, key);
    return text != nullptr ? std::string_view(*text) : fallback;
}

std::string_view icon_name(const bus::VariantDict& dict) {
    const std::string* name = icon_at(dict);
    return name != nullptr ? std::string_view(*name) : std::string_view();
}

std::uint8_t urgency_for_priority(std::string_view priority) {
    if (priority == "low") return 0;
    if (priority == "high" || priority == "urgent") return 2;
    return 1;
}

Notification reduce(std::string app_id, std::string id, bus::VariantDict& dict) {
    const std::uint8_t urgency = urgency_for_priority(string_or(dict, "priority", "normal"));
    return {std::move(app_id),
            std::move(id),
            take(string_at(dict, "title")),
            take(string_at(dict, "body")),
            take(icon_at(dict)),
            urgency};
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
