#include "notification/notification_fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pellarin::notification {
namespace {

TEST(UrgencyForPriority, MapsExactWordsOnly) {
    const struct {
        const char* priority;
        std::uint8_t urgency;
    } cases[] = {
        {"low", 0},    {"normal", 1}, {"high", 2},     {"urgent", 2}, {"", 1},
        {"High", 1},   {"URGENT", 1}, {"critical", 1}, {"Low", 1},    {"low ", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(urgency_for_priority(c.priority), c.urgency) << c.priority;
}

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

TEST(KeysOf, ListsEveryKeyOnce) {
    bus::VariantDict dict;
    EXPECT_TRUE(keys_of(dict).empty());
    dict["title"] = bus::VariantValue::string("a");
    dict["buttons"] = bus::VariantValue{"aa{sv}", std::monostate{}};
    auto keys = keys_of(dict);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string_view>{"buttons", "title"}));
}

}  // namespace
}  // namespace pellarin::notification
