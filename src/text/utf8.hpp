// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Strict UTF-8 decoding: overlong forms, surrogates and code points past U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellarin::text {

struct DecodedChar {
    char32_t code_point;  // U+FFFD when `valid` is false
    std::size_t length;   // bytes consumed, at least 1
    bool valid;
};

// Decodes the character that starts at text[pos] (pos < text.size()). An invalid sequence
// consumes one byte, so a caller can step over it and resynchronise.
DecodedChar decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

}  // namespace pellarin::text
