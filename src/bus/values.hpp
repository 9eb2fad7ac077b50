// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The value types the rest of the service speaks: variant values and a{sv} dictionaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace pellarin::bus {

// A `(sv)` structure whose value holds a string array, the form in which the portal sends a
// themed icon (`('themed', <['name', 'name-symbolic']>)`): its tag and the array's first
// string, "" when the array is empty. The rest of the array is not kept: nothing uses it.
struct TaggedStrings {
    std::string tag;
    std::string first;

    bool operator==(const TaggedStrings&) const = default;
};

// A variant value as the service keeps it: the contained type's signature and, for the
// types the service uses (strings, bytes, tagged string arrays), the value itself. Other
// values are skipped when read, so an odd peer can send anything without breaking the reader.
struct VariantValue {
    std::string signature;
    std::variant<std::monostate, std::string, std::uint8_t, TaggedStrings> value;

    static VariantValue string(std::string text) { return {"s", std::move(text)}; }
    static VariantValue byte(std::uint8_t b) { return {"y", b}; }
    static VariantValue tagged_strings(std::string tag, std::string first) {
        return {"(sv)", TaggedStrings{std::move(tag), std::move(first)}};
    }
    const std::string* as_string() const { return std::get_if<std::string>(&value); }
    const TaggedStrings* as_tagged_strings() const { return std::get_if<TaggedStrings>(&value); }

    bool operator==(const VariantValue&) const = default;
};

// Hashes like std::hash<std::string> (so a dictionary iterates in the same order) and looks
// keys up by view, without building a std::string. Not noexcept on purpose: libstdc++ then keeps
// each key's hash in its node, as it does for std::hash<std::string>, instead of hashing a
// neighbour's key again on every insert and erase.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
        return std::hash<std::string_view>{}(key);
    }
};

// An a{sv} dictionary. A key sent twice is kept once, with its last value.
using VariantDict = std::unordered_map<std::string, VariantValue, KeyHash, std::equal_to<>>;

// One entry of an a{sv} dictionary that is written and not kept.
struct VariantEntry {
    std::string_view key;
    VariantValue value;
};

}  // namespace pellarin::bus
