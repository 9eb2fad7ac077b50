// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "text/utf8.hpp"

namespace pellarin::text {

namespace {

// Consumes one byte, so a scan resumes at the very next byte.
constexpr DecodedChar kInvalid{U'\uFFFD', 1, false};

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

}  // namespace

DecodedChar decode_utf8(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80U) return {lead, 1, true};

    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    // 110xxxxx leads two bytes, keeping the low five bits; stray continuation bytes (0x80-0xBF)
    // and 0xF8-0xFF reach the final else.
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        code_point = lead & 0x1FU;
        minimum = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        code_point = lead & 0x0FU;
        minimum = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        code_point = lead & 0x07U;
        minimum = 0x10000;
    } else {
        return kInvalid;
    }
    // A sequence cut off by the end of the text is invalid; pos < size keeps the subtraction from
    // wrapping.
    if (text.size() - pos < length) return kInvalid;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(byte)) return kInvalid;
        // Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        code_point = (code_point << 6) | (byte & 0x3FU);
    }
    // C0 80 decodes to 0, below its minimum 0x80, so it is rejected as overlong; ED A0 80 gives
    // the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF))
        return kInvalid;
    return {code_point, length, true};
}

bool is_valid_utf8(std::string_view text) {
    // Empty text is valid.
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedChar decoded = decode_utf8(text, pos);
        if (!decoded.valid) return false;
        pos += decoded.length;
    }
    return true;
}

}  // namespace pellarin::text
