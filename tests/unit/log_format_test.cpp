// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "log/escape.hpp"
#include "log/format.hpp"
#include "log/timestamp.hpp"

namespace pellarin::log {
namespace {

// 2026-01-02T03:04:05.000006Z
constexpr timespec kFixedTime{1767323045, 6'999};

// Renders one event into a new string, at the fixed time unless another is given; std::nullopt
// selects the unknown-time text.
std::string line_of(const Event& event, bool colour, std::optional<timespec> when = kFixedTime) {
    std::string out;
    format_line(out, event, when, colour);
    return out;
}

const std::array<Field, 2> kOnlineFields{
    quoted("name", "org.freedesktop.impl.portal.desktop.pellarin"),
    quoted("path", "/org/freedesktop/portal/desktop"),
};
const Event kOnline{Level::Info, "xdg_desktop_portal_pellarin",
                    "xdg-desktop-portal-pellarin online", kOnlineFields};

// Layout: timestamp, one space, the level padded to five characters, a space, target and colon,
// the message, then each field as key=value after a single space, and one closing line feed.
TEST(LogFormat, OnlineLineWithoutColour) {
    EXPECT_EQ(line_of(kOnline, false),
              "2026-01-02T03:04:05.000006Z  INFO xdg_desktop_portal_pellarin: "
              "xdg-desktop-portal-pellarin online "
              "name=\"org.freedesktop.impl.portal.desktop.pellarin\" "
              "path=\"/org/freedesktop/portal/desktop\"\n");
}

// In colour, timestamp, target, colon and '=' each get their own escape sequence and reset, the
// level gets a colour for its level, and keys get another style; the message and the values stay
// unstyled.
TEST(LogFormat, OnlineLineWithColour) {
    EXPECT_EQ(line_of(kOnline, true),
              "\x1b[2m2026-01-02T03:04:05.000006Z\x1b[0m \x1b[32m INFO\x1b[0m "
              "\x1b[2mxdg_desktop_portal_pellarin\x1b[0m\x1b[2m:\x1b[0m "
              "xdg-desktop-portal-pellarin online "
              "\x1b[3mname\x1b[0m\x1b[2m=\x1b[0m\"org.freedesktop.impl.portal.desktop.pellarin\" "
              "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m\"/org/freedesktop/portal/desktop\"\n");
}

// plain writes the value bare, quoted_list writes each element quoted with a comma and space
// between them, and an event without fields ends right after its message.
TEST(LogFormat, AddAndShutdownLinesUseEachRendering) {
    const std::array<std::string_view, 2> keys{"title", "body"};
    const std::array<Field, 3> add_fields{plain("app_id", "org.example.App"), plain("id", "n-1"),
                                          quoted_list("keys", keys)};
    EXPECT_EQ(line_of({Level::Info, "xdg_desktop_portal_pellarin::notification", "AddNotification",
                       add_fields},
                      false),
              "2026-01-02T03:04:05.000006Z  INFO xdg_desktop_portal_pellarin::notification: "
              "AddNotification "
              "app_id=org.example.App id=n-1 keys=[\"title\", \"body\"]\n");
    EXPECT_EQ(line_of({Level::Info,
                       "xdg_desktop_portal_pellarin",
                       "shutdown signal received, exiting cleanly",
                       {}},
                      false),
              "2026-01-02T03:04:05.000006Z  INFO xdg_desktop_portal_pellarin: shutdown signal "
              "received, exiting cleanly\n");

    // An empty list renders as [], and number writes the largest unsigned 64-bit value in full,
    // without separators.
    const std::array<Field, 3> other{quoted_list("keys", {}),
                                     number("serial", 18446744073709551615ULL), number("zero", 0)};
    EXPECT_EQ(
        line_of({Level::Debug, "dbus", "m", other}, false),
        "2026-01-02T03:04:05.000006Z DEBUG dbus: m keys=[] serial=18446744073709551615 zero=0\n");
}

// INFO and WARN get a leading space, so every level fills five columns and the target starts in
// the same column on each line.
TEST(LogFormat, LevelColumnIsFiveCharactersAndColouredPerLevel) {
    struct Case {
        Level level;
        std::string_view plain_line;
        std::string_view coloured_level;
    };
    const std::array<Case, 5> cases{{
        {Level::Trace, "2026-01-02T03:04:05.000006Z TRACE t: m\n", "\x1b[35mTRACE\x1b[0m"},
        {Level::Debug, "2026-01-02T03:04:05.000006Z DEBUG t: m\n", "\x1b[34mDEBUG\x1b[0m"},
        {Level::Info, "2026-01-02T03:04:05.000006Z  INFO t: m\n", "\x1b[32m INFO\x1b[0m"},
        {Level::Warn, "2026-01-02T03:04:05.000006Z  WARN t: m\n", "\x1b[33m WARN\x1b[0m"},
        {Level::Error, "2026-01-02T03:04:05.000006Z ERROR t: m\n", "\x1b[31mERROR\x1b[0m"},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(line_of({c.level, "t", "m", {}}, false), c.plain_line);
        EXPECT_EQ(line_of({c.level, "t", "m", {}}, true),
                  "\x1b[2m2026-01-02T03:04:05.000006Z\x1b[0m " + std::string(c.coloured_level) +
                      " \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n");
    }
}

// Only keys beginning with "log." are left out; "logger" has no dot after "log" and is kept.
TEST(LogFormat, FieldsNamedLogDotAreNotWritten) {
    const std::array<Field, 4> fields{plain("log.target", "x"), plain("a", "1"),
                                      plain("log.file", "f.cpp"), plain("logger", "kept")};
    EXPECT_EQ(line_of({Level::Warn, "t", "m", fields}, false),
              "2026-01-02T03:04:05.000006Z  WARN t: m a=1 logger=kept\n");
}

// The message is written without quotes, so its double quotes stay as they are, while its line
// feed becomes a backslash followed by n.
TEST(LogFormat, MessageIsPlainTextWithControlsEscaped) {
    EXPECT_EQ(line_of({Level::Info, "t", "say \"hi\"\nforged", {}}, false),
              "2026-01-02T03:04:05.000006Z  INFO t: say \"hi\"\\nforged\n");
}

// Nanoseconds are truncated, not rounded: 999'999'999 gives six nines, and the 6'999 in kFixedTime
// gives six microseconds.
TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
    struct Case {
        std::optional<timespec> when;
        std::string_view text;
    };
    // The largest second the four-digit year can show still prints; one second more, a tv_nsec of
    // a full second, or no time at all give "<unknown time>".
    const std::array<Case, 7> cases{{
        {timespec{0, 0}, "1970-01-01T00:00:00.000000Z"},
        {timespec{1767323045, 6'000}, "2026-01-02T03:04:05.000006Z"},
        {timespec{1709251199, 999'999'999}, "2024-02-29T23:59:59.999999Z"},
        {timespec{253402300799, 0}, "9999-12-31T23:59:59.000000Z"},
        {timespec{253402300800, 0}, "<unknown time>"},
        {timespec{0, 1'000'000'000}, "<unknown time>"},
        {std::nullopt, "<unknown time>"},
    }};
    for (const Case& c : cases) {
        // Starting from "x" shows that append_timestamp appends to the buffer rather than
        // replacing it.
        std::string out = "x";
        append_timestamp(out, c.when);
        EXPECT_EQ(out, "x" + std::string(c.text));
    }
    // In colour, the unknown-time text is styled the same way a real timestamp is.
    EXPECT_EQ(
        line_of({Level::Info, "t", "m", {}}, true, std::nullopt),
        "\x1b[2m<unknown time>\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n");
}

// Checks only that a reading comes back and lies past a fixed lower bound in seconds since the
// epoch.
TEST(LogFormat, WallClockIsReadable) {
    const auto now = wall_clock_now();
    ASSERT_TRUE(now.has_value());
    EXPECT_GT(now->tv_sec, 1'600'000'000);
}

// One input with the output expected from append_quoted and from append_plain.
struct EscapeCase {
    std::string_view input;
    std::string_view quoted;
    std::string_view plain;
};

TEST(LogFormat, QuotedAndPlainRenderingsEscapeNonPrintableCharacters) {
    using namespace std::string_view_literals;
    // The rejected sequences are a lone lead byte, an overlong two-byte form, an encoded surrogate
    // and a code point above U+10FFFF; each yields one U+FFFD per byte.
    const std::vector<EscapeCase> cases = {
        {"", "\"\"", ""},
        {"org.example.App", "\"org.example.App\"", "org.example.App"},
        {"a\"b", "\"a\\\"b\"", "a\"b"},
        {"a\\b", "\"a\\\\b\"", "a\\b"},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\"", "a\\nb\\rc\\td"},
        {"nul\0end"sv, "\"nul\\0end\"", "nul\\0end"},
        {"\x1b[31m", "\"\\u{1b}[31m\"", "\\u{1b}[31m"},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\"", "\\u{1}\\u{1f}\\u{7f}"},
        // C1 controls U+0080 and U+009F; U+00A0 is printable.
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u{80}\\u{9f}\xc2\xa0\"", "\\u{80}\\u{9f}\xc2\xa0"},
        // Line separator, right-to-left override and byte order mark.
        {"\xe2\x80\xa8\xe2\x80\xae\xef\xbb\xbf", "\"\\u{2028}\\u{202e}\\u{feff}\"",
         "\\u{2028}\\u{202e}\\u{feff}"},
        {"Grüße 日本 🎉", "\"Grüße 日本 🎉\"", "Grüße 日本 🎉"},
        // Invalid UTF-8: each bad byte becomes U+FFFD, the text after it survives.
        {"a\xff"
         "b",
         "\"a\\u{fffd}b\"", "a\\u{fffd}b"},
        {"\xc3", "\"\\u{fffd}\"", "\\u{fffd}"},
        {"\xc0\xaf", "\"\\u{fffd}\\u{fffd}\"", "\\u{fffd}\\u{fffd}"},
        {"\xed\xa0\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\"", "\\u{fffd}\\u{fffd}\\u{fffd}"},
        {"\xf4\x90\x80\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\\u{fffd}\"",
         "\\u{fffd}\\u{fffd}\\u{fffd}\\u{fffd}"},
    };
    for (const EscapeCase& c : cases) {
        std::string quoted_out;
        append_quoted(quoted_out, c.input);
        EXPECT_EQ(quoted_out, c.quoted);
        std::string plain_out;
        append_plain(plain_out, c.input);
        EXPECT_EQ(plain_out, c.plain);
    }
}

// The UTF-8 form of one code point.
std::string utf8(char32_t c) {
    // The range picks the length: below 0x80 one byte, below 0x800 two, below 0x10000 three, else
    // four; e.g. 0xAD gives 0xC2 0xAD. Surrogates and values above 0x10FFFF are not checked.
    const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    if (c < 0x80) return {byte(c)};
    if (c < 0x800) return {byte(0xC0 | c >> 6), byte(0x80 | (c & 0x3F))};
    if (c < 0x10000)
        return {byte(0xE0 | c >> 12), byte(0x80 | (c >> 6 & 0x3F)), byte(0x80 | (c & 0x3F))};
    return {byte(0xF0 | c >> 18), byte(0x80 | (c >> 12 & 0x3F)), byte(0x80 | (c >> 6 & 0x3F)),
            byte(0x80 | (c & 0x3F))};
}

// Each case pairs the edge of an escaped range with its visible neighbour, so a range boundary
// that is one off flips at least one expectation.
TEST(LogFormat, InvisibleCharactersAreEscapedAndTheirNeighboursAreNot) {
    struct Case {
        char32_t code_point;
        bool escaped;
    };
    // The ends of each invisible range, and the visible characters just outside: controls,
    // format characters, line and paragraph separators and every default-ignorable code point
    // (the combining grapheme joiner, the Khmer inherent vowels, the reserved tag plane).
    const std::vector<Case> cases = {
        {0xAC, false},   {0xAD, true},     {0xAE, false},    {0x05FF, false},  {0x0600, true},
        {0x0605, true},  {0x061B, false},  {0x061C, true},   {0x06DD, true},   {0x070F, true},
        {0x0890, true},  {0x0891, true},   {0x08E2, true},   {0x08E3, false},  {0x115E, false},
        {0x115F, true},  {0x1160, true},   {0x1161, false},  {0x180A, false},  {0x180B, true},
        {0x180E, true},  {0x180F, true},   {0x1810, false},  {0x200A, false},  {0x200B, true},
        {0x200F, true},  {0x2010, false},  {0x2028, true},   {0x202E, true},   {0x202F, false},
        {0x205F, false}, {0x2060, true},   {0x2065, true},   {0x206F, true},   {0x2070, false},
        {0x3163, false}, {0x3164, true},   {0x3165, false},  {0xFDFF, false},  {0xFE00, true},
        {0xFE0F, true},  {0xFE10, false},  {0xFEFF, true},   {0xFF9F, false},  {0xFFA0, true},
        {0xFFA1, false}, {0xFFF9, true},   {0xFFFB, true},   {0xFFFC, false},  {0x110BD, true},
        {0x110CD, true}, {0x13430, true},  {0x13438, true},  {0x1BCA0, true},  {0x1BCA3, true},
        {0x1D173, true}, {0x1D17A, true},  {0x1D17B, false}, {0xE0000, true},  {0xE0001, true},
        {0xE0041, true}, {0xE007F, true},  {0xE0080, true},  {0xE00FF, true},  {0xE0100, true},
        {0xE01EF, true}, {0xE01F0, true},  {0x1F3F4, false}, {0x034E, false},  {0x034F, true},
        {0x0350, false}, {0x17B3, false},  {0x17B4, true},   {0x17B5, true},   {0x17B6, false},
        {0x2029, true},  {0xFFEF, false},  {0xFFF0, true},   {0xFFF8, true},   {0x13439, true},
        {0x1343F, true}, {0x13440, false}, {0xE0FFF, true},  {0xE1000, false},
    };
    for (const Case& c : cases) {
        std::array<char, 8> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                       static_cast<std::uint32_t>(c.code_point), 16)
                             .ptr;
        const std::string text = utf8(c.code_point);
        const std::string rendered =
            c.escaped ? "\\u{" + std::string(digits.data(), end) + "}" : text;
        std::string plain_out;
        append_plain(plain_out, "a" + text + "b");
        EXPECT_EQ(plain_out, "a" + rendered + "b") << "U+" << std::string(digits.data(), end);
        std::string quoted_out;
        append_quoted(quoted_out, text);
        EXPECT_EQ(quoted_out, "\"" + rendered + "\"") << "U+" << std::string(digits.data(), end);
    }
}

// The base character stays visible, while each tag character after it, including the closing one,
// is written as its code point.
TEST(LogFormat, TagCharactersCannotHideTextInAnId) {
    // A flag emoji spelled with tag characters carries "gbeng" that a reader would not see.
    const std::string id = utf8(0x1F3F4) + utf8(0xE0067) + utf8(0xE0062) + utf8(0xE0065) +
                           utf8(0xE006E) + utf8(0xE0067) + utf8(0xE007F);
    std::string out;
    append_plain(out, id);
    EXPECT_EQ(out, utf8(0x1F3F4) + "\\u{e0067}\\u{e0062}\\u{e0065}\\u{e006e}\\u{e0067}\\u{e007f}");
}

// Each element goes through the quoted rendering; a one-element span gets no separator.
TEST(LogFormat, QuotedListEscapesEachElement) {
    const std::array<std::string_view, 3> keys{"title", "a\"b", "line\nfeed"};
    std::string out;
    append_quoted_list(out, keys);
    EXPECT_EQ(out, "[\"title\", \"a\\\"b\", \"line\\nfeed\"]");
    out.clear();
    append_quoted_list(out, std::span<const std::string_view>(keys.data(), 1));
    EXPECT_EQ(out, "[\"title\"]");
}

// Line feeds, carriage returns and escape bytes inside field values are all escaped, so the only
// raw line feed is the final one and a value cannot start a line of its own.
TEST(LogFormat, PeerTextCannotForgeALine) {
    const std::array<Field, 2> fields{
        plain("app_id", "x\n2026-01-02T03:04:05.000006Z  INFO forged"), plain("id", "\r\x1b[2K")};
    const std::string line = line_of({Level::Info, "t", "AddNotification", fields}, false);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// Colour turns off for non-empty values, including "0" and "false"; it stays on when the variable
// is unset, empty or not valid UTF-8.
TEST(LogFormat, ColourIsOffOnlyForNonEmptyNoColor) {
    EXPECT_TRUE(colour_from_env_value(nullptr));
    EXPECT_TRUE(colour_from_env_value(""));
    EXPECT_TRUE(colour_from_env_value("\xff"));
    EXPECT_FALSE(colour_from_env_value("1"));
    EXPECT_FALSE(colour_from_env_value("0"));
    EXPECT_FALSE(colour_from_env_value("false"));
}

}  // namespace
}  // namespace pellarin::log
