// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/registry.hpp"

#include <gtest/gtest.h>

namespace pellarin::notification {
namespace {

TEST(IssuedRegistry, RemovingAnUnknownPairFindsNothing) {
    IssuedRegistry issued;
    EXPECT_EQ(issued.take({"app", "n1"}), std::nullopt);
}

TEST(IssuedRegistry, SecondInsertReplacesAndTakeYieldsItOnce) {
    IssuedRegistry issued;
    issued.insert({"app", "n1"}, 7);
    issued.insert({"app", "n1"}, 9);
    EXPECT_EQ(issued.take({"app", "n1"}), 9u);
    EXPECT_EQ(issued.take({"app", "n1"}), std::nullopt);
}

TEST(IssuedRegistry, FindLeavesTheEntryInPlace) {
    IssuedRegistry issued;
    EXPECT_EQ(issued.find({"app", "n1"}), std::nullopt);
    issued.insert({"app", "n1"}, 7);
    EXPECT_EQ(issued.find({"app", "n1"}), 7u);
    EXPECT_EQ(issued.find({"app", "n1"}), 7u);
    EXPECT_EQ(issued.find({"app", "n2"}), std::nullopt);
    EXPECT_EQ(issued.take({"app", "n1"}), 7u);
    EXPECT_EQ(issued.find({"app", "n1"}), std::nullopt);
}

TEST(IssuedRegistry, KeysMatchExactly) {
    IssuedRegistry issued;
    issued.insert({"ab", "c"}, 1);
    issued.insert({"", ""}, 0);
    EXPECT_EQ(issued.take({"a", "bc"}), std::nullopt);
    EXPECT_EQ(issued.take({"AB", "c"}), std::nullopt);
    EXPECT_EQ(issued.take({"ab", "c "}), std::nullopt);
    EXPECT_EQ(issued.take({"ab", "c"}), 1u);
    EXPECT_EQ(issued.take({"", ""}), 0u);
}

TEST(PortalKeyHash, SplitPointChangesTheHash) {
    PortalKeyHash hash;
    EXPECT_NE(hash({"a", "bc"}), hash({"ab", "c"}));
    EXPECT_EQ(hash({"a", "bc"}), PortalKeyHash()({"a", "bc"}));
}

}  // namespace
}  // namespace pellarin::notification
