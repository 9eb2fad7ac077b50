// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/escape.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "log/invisible_ranges.hpp"
#include "text/utf8.hpp"

namespace pellarin::log {

namespace {

// The generated table must stay what a binary search needs.
static_assert(
    [] {
        for (std::size_t i = 0; i < kInvisibleRanges.size(); ++i)
            if (kInvisibleRanges[i].first > kInvisibleRanges[i].last ||
                (i > 0 && kInvisibleRanges[i - 1].last >= kInvisibleRanges[i].first))
                return false;
        return true;
    }(),
    "kInvisibleRanges must be sorted and without overlaps");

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
    const auto range =
        std::ranges::lower_bound(kInvisibleRanges, code_point, {}, &CodePointRange::last);
    return range == kInvisibleRanges.end() || code_point < range->first;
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
