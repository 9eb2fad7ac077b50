// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Reducing the portal's notification dictionary to what the daemon is told.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/values.hpp"

namespace pellarin::notification {

// The dictionary's string value under `key`, or `fallback` when the key is absent or its
// value is of any other type. A view: the dictionary already holds the one copy of the text.
std::string_view string_or(const bus::VariantDict& dict, std::string_view key,
                           std::string_view fallback);

// The icon name the daemon is told (app_icon) for the dictionary's "icon": a plain string as
// it is, the first name of a themed icon ('themed', <as>), "" for any other form (bytes, a file
// descriptor, an empty name list, another type).
std::string_view icon_name(const bus::VariantDict& dict);

// "low" -> 0, "high" and "urgent" -> 2, anything else -> 1 (exact, case-sensitive).
std::uint8_t urgency_for_priority(std::string_view priority);

// What an AddNotification keeps once its call is logged: the pair and what the daemon is told,
// taken out of the call so that the dictionary is gone before the call waits.
struct Notification {
    std::string app_id;
    std::string id;
    std::string title;
    std::string body;
    std::string icon;
    std::uint8_t urgency;
};

// The pair moves in; the texts are moved out of the dictionary, which keeps its keys.
Notification reduce(std::string app_id, std::string id, bus::VariantDict& dict);

// The dictionary's keys, in its own order, for the log line. Small dictionaries (the usual
// case) need no heap.
class KeyList {
public:
    explicit KeyList(const bus::VariantDict& dict);
    KeyList(const KeyList&) = delete;
    KeyList& operator=(const KeyList&) = delete;

    std::span<const std::string_view> view() const { return {data_, size_}; }

private:
    static constexpr std::size_t kInline = 8;
    std::array<std::string_view, kInline> inline_;
    std::vector<std::string_view> heap_;
    const std::string_view* data_;
    std::size_t size_;
};

}  // namespace pellarin::notification
