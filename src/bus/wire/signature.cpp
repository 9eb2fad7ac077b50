// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/wire/signature.hpp"

namespace pellarin::bus {

namespace {

bool wrapped(std::string_view signature) {
    return signature.size() >= 2 && signature.front() == '(' && signature.back() == ')';
}

std::string_view unwrap(std::string_view signature) {
    return signature.substr(1, signature.size() - 2);
}

}  // namespace

// The rule is textual: "(s)(s)" also starts with '(' and ends with ')'. Stripping it gives
// "s)(s", which can never equal a valid signature, and `expected` is always one; so the two
// agree only when one is the other inside whole, balanced pairs of parentheses.
bool signature_accepted(std::string_view got, std::string_view expected) {
    if (got == expected) return true;
    while (got.size() > expected.size() && wrapped(got)) got = unwrap(got);
    while (expected.size() > got.size() && wrapped(expected)) expected = unwrap(expected);
    return got == expected;
}

std::string signature_mismatch_text(std::string_view got, std::string_view expected) {
    std::string text = "Signature mismatch: got `";
    text.append(got);
    text.append("`, expected `");
    text.append(expected);
    text.push_back('`');
    return text;
}

}  // namespace pellarin::bus
