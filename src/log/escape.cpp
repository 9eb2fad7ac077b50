// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/escape.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "text/utf8.hpp"

namespace pellarin::log {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Characters that are invisible or move text around, sorted: C0 and C1 controls, DEL, the
// format characters (general category Cf of Unicode 14.0, with the unassigned code points
// among the word joiners and the tags, which are default-ignorable too), line and paragraph
// separators, variation selectors (Mongolian ones included) and the Hangul fillers.
constexpr std::array<Range, 26> kNonPrintable{{
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},       {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
}};
static_assert(
    [] {
        for (std::size_t i = 0; i < kNonPrintable.size(); ++i)
            if (kNonPrintable[i].first > kNonPrintable[i].last ||
                (i > 0 && kNonPrintable[i - 1].last >= kNonPrintable[i].first))
                return false;
        return true;
    }(),
    "kNonPrintable must be sorted and without overlaps");

void append_code_point_escape(std::string& out, char32_t code_point) {
    std::array<char, 8> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(),
                                      static_cast<std::uint32_t>(code_point), 16);
    out += "\\u{";
    out.append(digits.data(), result.ptr);
    out += '}';
}

void append_escape(std::string& out, char32_t code_point) {
    switch (code_point) {
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\0':
            out += "\\0";
            break;
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        default:
            append_code_point_escape(out, code_point);
            break;
    }
}

// Bytes that may need an escape: controls, DEL, quote, backslash, and every byte of a
// multi-byte sequence. All others are copied as they are; one table look-up each.
constexpr std::array<bool, 256> kMayEscape = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = byte < 0x20U || byte >= 0x7FU || byte == '"' || byte == '\\';
    return table;
}();

bool is_printable(char32_t code_point) {
    // The first range that ends at or after the code point is the only one that can hold it.
    const auto range = std::ranges::lower_bound(kNonPrintable, code_point, {}, &Range::last);
    return range == kNonPrintable.end() || code_point < range->first;
}

void append_escaped(std::string& out, std::string_view text, bool quoted) {
    // Copy runs of characters that need no escape in one append.
    std::size_t run_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!kMayEscape[static_cast<unsigned char>(text[pos])]) {
            ++pos;
            continue;
        }
        const text::DecodedChar decoded = text::decode_utf8(text, pos);
        const bool escape = !decoded.valid || !is_printable(decoded.code_point) ||
                            (quoted && (decoded.code_point == U'"' || decoded.code_point == U'\\'));
        if (escape) {
            out.append(text.substr(run_start, pos - run_start));
            append_escape(out, decoded.code_point);
            run_start = pos + decoded.length;
        }
        pos += decoded.length;
    }
    out.append(text.substr(run_start));
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text, true);
    out += '"';
}

void append_quoted_list(std::string& out, std::span<const std::string_view> texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ", ";
        append_quoted(out, texts[i]);
    }
    out += ']';
}

void append_plain(std::string& out, std::string_view text) {
    append_escaped(out, text, false);
}

}  // namespace pellarin::log
