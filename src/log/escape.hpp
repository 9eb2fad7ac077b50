// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Field value renderings. Both escape control and invisible formatting characters, so a
// peer-chosen text with a line feed cannot forge a log line.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pellarin::log {

// "text" with \" \\ \n \r \t \0, other non-printable characters as \u{hex}, and each byte of
// an invalid UTF-8 sequence as \u{fffd}.
void append_quoted(std::string& out, std::string_view text);

// ["a", "b"]: each element quoted.
void append_quoted_list(std::string& out, std::span<const std::string_view> texts);

// The text without quotes; only non-printable characters are escaped, as in append_quoted.
void append_plain(std::string& out, std::string_view text);

}  // namespace pellarin::log
