// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/wire/signature.hpp"

#include <gtest/gtest.h>

namespace pellarin::bus {
namespace {

TEST(SignatureAccepted, FollowsTheStructureStrippingRule) {
    // A got signature is accepted when, after any parentheses that enclose the whole of either
    // side are removed, it equals the expected one exactly; "(s)(s)" and "(s)s" fail because
    // neither is enclosed as a whole.
    const struct {
        const char* got;
        const char* expected;
        bool accepted;
    } cases[] = {
        // RemoveNotification
        {"ss", "(ss)", true},
        {"(ss)", "(ss)", true},
        {"((ss))", "(ss)", true},
        {"(((ss)))", "(ss)", true},
        {"s", "(ss)", false},
        {"sss", "(ss)", false},
        {"(sss)", "(ss)", false},
        {"", "(ss)", false},
        {"su", "(ss)", false},
        {"(s)(s)", "(ss)", false},
        {"(s)s", "(ss)", false},
        // AddNotification
        {"ssa{sv}", "(ssa{sv})", true},
        {"(ssa{sv})", "(ssa{sv})", true},
        {"((ssa{sv}))", "(ssa{sv})", true},
        {"ssa{ss}", "(ssa{sv})", false},
        {"ss", "(ssa{sv})", false},
        {"ssa{sv}s", "(ssa{sv})", false},
        {"", "(ssa{sv})", false},
        // Daemon replies and empty bodies
        {"u", "u", true},
        {"(u)", "u", true},
        {"((u))", "u", true},
        {"u", "(u)", true},
        {"i", "u", false},
        {"uu", "u", false},
        {"", "", true},
        {"u", "", false},
        {"", "u", false},
        {"(u)", "", false},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every case is checked and each failure names both
    // signatures.
    for (const auto& c : cases) {
        EXPECT_EQ(signature_accepted(c.got, c.expected), c.accepted)
            << "got \"" << c.got << "\", expected \"" << c.expected << "\"";
    }
}

TEST(SignatureMismatchText, NamesBothSignaturesInBackquotes) {
    const struct {
        const char* got;
        const char* expected;
        const char* text;
    } cases[] = {
        {"sss", "(ss)", "Signature mismatch: got `sss`, expected `(ss)`"},
        {"s", "(ss)", "Signature mismatch: got `s`, expected `(ss)`"},
        {"", "(ssa{sv})", "Signature mismatch: got ``, expected `(ssa{sv})`"},
        {"ssa{ss}", "(ssa{sv})", "Signature mismatch: got `ssa{ss}`, expected `(ssa{sv})`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signature_mismatch_text(c.got, c.expected), c.text);
    }
}

}  // namespace
}  // namespace pellarin::bus
