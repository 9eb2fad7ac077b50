// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The argument signature rule shared by incoming calls and daemon replies.
#pragma once

#include <string>
#include <string_view>

namespace pellarin::bus {

// Accepts `got` when it equals `expected`, or when both agree after stripping outer
// parentheses: first from `got` while it is longer, then from `expected` while it is longer.
// So "ss", "(ss)" and "((ss))" all satisfy "(ss)"; "" satisfies "".
bool signature_accepted(std::string_view got, std::string_view expected);

// "Signature mismatch: got `<got>`, expected `<expected>`".
std::string signature_mismatch_text(std::string_view got, std::string_view expected);

}  // namespace pellarin::bus
