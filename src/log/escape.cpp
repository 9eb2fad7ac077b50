// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/escape.hpp"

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

// Characters that are invisible or move text around: C0 and C1 controls, DEL, soft hyphen,
// zero-width and bidirectional formatting, line and paragraph separators, BOM, annotations.
constexpr std::array<Range, 12> kNonPrintable{{
    {0x00, 0x1F},
    {0x7F, 0x9F},
    {0xAD, 0xAD},
    {0x061C, 0x061C},
    {0x180E, 0x180E},
    {0x200B, 0x200F},
    {0x2028, 0x202E},
    {0x2060, 0x2064},
    {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},
    {0xE0001, 0xE0001},
}};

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

bool is_printable(char32_t code_point) {
    for (const Range& range : kNonPrintable)
        if (code_point >= range.first && code_point <= range.last) return false;
    return true;
}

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
