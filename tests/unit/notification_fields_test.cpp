// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/notification_fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pellarin::notification {
namespace {

// Only the exact lowercase words map: "low" to 0, "normal" to 1, and both "high" and "urgent" to
// 2. Anything else falls back to 1, as "normal" does: the empty string, another case, a trailing
// space or an unknown word such as "critical".
TEST(UrgencyForPriority, MapsExactWordsOnly) {
    const struct {
        const char* priority;
        std::uint8_t urgency;
    } cases[] = {
        {"low", 0},  {"normal", 1}, {"high", 2},     {"urgent", 2}, {"", 1},
        {"High", 1}, {"URGENT", 1}, {"critical", 1}, {"Low", 1},    {"low ", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(urgency_for_priority(c.priority), c.urgency) << c.priority;
}

// A plain string value is returned as it is. A value of another signature falls back to the
// default: "(sv)", object path "o" and byte all do. Lookup is case-sensitive, so "Title" misses
// "title".
TEST(StringOr, TakesOnlyPlainStrings) {
    bus::VariantDict dict;
    dict["title"] = bus::VariantValue::string("Hello");
    dict["icon"] = bus::VariantValue{"(sv)", std::monostate{}};
    dict["body"] = bus::VariantValue{"o", std::monostate{}};
    dict["priority"] = bus::VariantValue::byte(2);

    EXPECT_EQ(string_or(dict, "title", ""), "Hello");
    EXPECT_EQ(string_or(dict, "icon", ""), "");
    EXPECT_EQ(string_or(dict, "body", "x"), "x");
    EXPECT_EQ(string_or(dict, "priority", "normal"), "normal");
    EXPECT_EQ(string_or(dict, "Title", "none"), "none");
}

// A plain string is taken whole, whether it is a name or a path. A tagged value gives its first
// name only when the tag is exactly "themed". Any other tag, a tag in another case, or another
// signature gives the empty string.
TEST(IconName, TakesPlainNamesAndTheFirstNameOfThemedIcons) {
    const struct {
        const char* form;
        // std::nullopt means the dictionary gets no "icon" key at all.
        std::optional<bus::VariantValue> icon;  // nothing: no "icon" key
        std::string_view app_icon;
    } cases[] = {
        {"no icon", std::nullopt, ""},
        {"plain name", bus::VariantValue::string("drive-harddisk"), "drive-harddisk"},
        {"plain path", bus::VariantValue::string("/usr/share/pixmaps/x.png"),
         "/usr/share/pixmaps/x.png"},
        {"themed", bus::VariantValue::tagged_strings("themed", "emblem-ok"), "emblem-ok"},
        {"themed, empty list", bus::VariantValue::tagged_strings("themed", ""), ""},
        {"another tag with names", bus::VariantValue::tagged_strings("file", "x"), ""},
        {"Themed (case differs)", bus::VariantValue::tagged_strings("Themed", "x"), ""},
        // How the reader keeps a (sv) whose value is no string array: bytes, a descriptor...
        {"(sv) without a name list", bus::VariantValue{"(sv)", std::monostate{}}, ""},
        {"file descriptor", bus::VariantValue{"h", std::monostate{}}, ""},
        {"string array", bus::VariantValue{"as", std::monostate{}}, ""},
        {"byte", bus::VariantValue::byte(1), ""},
    };
    for (const auto& c : cases) {
        bus::VariantDict dict;
        // A second string entry ensures icon_name reads the "icon" key rather than any string it
        // finds.
        dict["title"] = bus::VariantValue::string("not the icon");
        if (c.icon) dict["icon"] = *c.icon;
        EXPECT_EQ(icon_name(dict), c.app_icon) << c.form;
    }
}

// Sorting makes the comparison independent of the order KeyList lists the keys in.
std::vector<std::string_view> sorted_keys(const bus::VariantDict& dict) {
    KeyList list(dict);
    std::vector<std::string_view> keys(list.view().begin(), list.view().end());
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(KeyList, ListsEveryKeyOnce) {
    bus::VariantDict dict;
    // An empty dictionary gives an empty view.
    EXPECT_TRUE(KeyList(dict).view().empty());
    dict["title"] = bus::VariantValue::string("a");
    dict["buttons"] = bus::VariantValue{"aa{sv}", std::monostate{}};
    EXPECT_EQ(sorted_keys(dict), (std::vector<std::string_view>{"buttons", "title"}));
}

TEST(KeyList, KeepsTheDictionaryOrderBeyondItsInlineRoom) {
    bus::VariantDict dict;
    std::vector<std::string> names;
    // Twenty keys are meant to pass KeyList's inline room, so the order is checked once the list
    // has grown past it.
    for (int i = 0; i < 20; ++i) names.push_back("key-" + std::to_string(i));
    for (const auto& name : names) dict[name] = bus::VariantValue::string(name);
    KeyList list(dict);
    ASSERT_EQ(list.view().size(), dict.size());
    std::size_t i = 0;
    // Index i walks the view alongside the dictionary's own iteration, so each position must hold
    // the same key.
    for (const auto& entry : dict) EXPECT_EQ(list.view()[i++], entry.first);
}

}  // namespace
}  // namespace pellarin::notification
