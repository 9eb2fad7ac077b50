// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellarin::notification {

void PrintTo(const IssuedId& issued, std::ostream* out) {
    *out << "{daemon_id " << issued.daemon_id << ", owner "
         << (issued.owner ? *issued.owner : "(none)") << "}";
}

namespace {

const bus::Owner kDaemon = std::make_shared<const std::string>(":1.4");
const bus::Owner kSuccessor = std::make_shared<const std::string>(":1.9");

// Ids from one owner of the daemon's name.
IssuedId id(std::uint32_t daemon_id) {
    return {daemon_id, kDaemon};
}

TEST(IssuedRegistry, RemovingAnUnknownPairFindsNothing) {
    IssuedRegistry issued;
    EXPECT_EQ(issued.take({"app", "n1"}), std::nullopt);
}

TEST(IssuedRegistry, SecondInsertReplacesAndTakeYieldsItOnce) {
    IssuedRegistry issued;
    issued.insert({"app", "n1"}, id(7));
    issued.insert({"app", "n1"}, id(9));
    EXPECT_EQ(issued.take({"app", "n1"}), id(9));
    EXPECT_EQ(issued.take({"app", "n1"}), std::nullopt);
}

TEST(IssuedRegistry, FindLeavesTheEntryInPlace) {
    IssuedRegistry issued;
    EXPECT_EQ(issued.find({"app", "n1"}), std::nullopt);
    issued.insert({"app", "n1"}, id(7));
    EXPECT_EQ(issued.find({"app", "n1"}), id(7));
    EXPECT_EQ(issued.find({"app", "n1"}), id(7));
    EXPECT_EQ(issued.find({"app", "n2"}), std::nullopt);
    EXPECT_EQ(issued.take({"app", "n1"}), id(7));
    EXPECT_EQ(issued.find({"app", "n1"}), std::nullopt);
}

TEST(IssuedRegistry, KeepsTheOwnerWithTheId) {
    IssuedRegistry issued;
    issued.insert({"app", "n1"}, {7, kDaemon});
    EXPECT_EQ(issued.find({"app", "n1"}), (IssuedId{7, kDaemon}));
    issued.insert({"app", "n1"}, {7, kSuccessor});
    EXPECT_EQ(issued.take({"app", "n1"}), (IssuedId{7, kSuccessor}));
}

TEST(IssuedRegistry, KeysMatchExactly) {
    IssuedRegistry issued;
    issued.insert({"ab", "c"}, id(1));
    issued.insert({"", ""}, id(0));
    EXPECT_EQ(issued.take({"a", "bc"}), std::nullopt);
    EXPECT_EQ(issued.take({"AB", "c"}), std::nullopt);
    EXPECT_EQ(issued.take({"ab", "c "}), std::nullopt);
    EXPECT_EQ(issued.take({"ab", "c"}), id(1));
    EXPECT_EQ(issued.take({"", ""}), id(0));
}

// Each app id is kept once, however many of its pairs are stored, and goes with its last pair;
// likewise each issuer.
TEST(IssuedRegistry, KeepsEachAppIdAndIssuerOnce) {
    IssuedRegistry issued;
    issued.insert({"app", "n1"}, id(1));
    issued.insert({"app", "n2"}, id(2));
    issued.insert({"other", "n1"}, {3, kSuccessor});
    EXPECT_EQ(issued.apps(), 2u);
    EXPECT_EQ(issued.issuers(), 2u);
    EXPECT_EQ(issued.take({"other", "n1"}), (IssuedId{3, kSuccessor}));
    EXPECT_EQ(issued.apps(), 1u);
    EXPECT_EQ(issued.issuers(), 1u);
    // The same unique name in another block is the same issuer.
    issued.insert({"app", "n1"}, {4, std::make_shared<const std::string>(":1.4")});
    EXPECT_EQ(issued.issuers(), 1u);
    EXPECT_EQ(issued.take({"app", "n1"}), id(4));
    EXPECT_EQ(issued.take({"app", "n2"}), id(2));
    EXPECT_EQ(issued.apps(), 0u);
    EXPECT_EQ(issued.issuers(), 0u);
}

// Many pairs, stored, replaced and taken in an order unlike the one they went in: every pair
// keeps its own id through the table's growth and the runs that removals close.
TEST(IssuedRegistry, ManyPairsKeepTheirIdsThroughGrowthAndRemovals) {
    IssuedRegistry issued;
    constexpr std::uint32_t kPairs = 20000;
    const auto name = [](std::uint32_t n) { return "n-" + std::to_string(n); };
    for (std::uint32_t n = 0; n < kPairs; ++n)
        ASSERT_TRUE(issued.insert({n % 3 == 0 ? "a" : "b", name(n)}, id(n)));
    EXPECT_EQ(issued.size(), kPairs);
    for (std::uint32_t n = 0; n < kPairs; n += 2)
        ASSERT_EQ(issued.take({n % 3 == 0 ? "a" : "b", name(n)}), id(n)) << n;
    for (std::uint32_t n = 1; n < kPairs; n += 2) {
        ASSERT_EQ(issued.find({n % 3 == 0 ? "a" : "b", name(n)}), id(n)) << n;
        ASSERT_EQ(issued.find({n % 3 == 0 ? "b" : "a", name(n)}), std::nullopt) << n;
        ASSERT_TRUE(issued.insert({n % 3 == 0 ? "a" : "b", name(n)}, id(n + kPairs)));
    }
    for (std::uint32_t n = 0; n < kPairs; ++n)
        ASSERT_EQ(issued.take({n % 3 == 0 ? "a" : "b", name(n)}),
                  n % 2 ? std::optional(id(n + kPairs)) : std::nullopt)
            << n;
    EXPECT_EQ(issued.size(), 0u);
    EXPECT_EQ(issued.apps(), 0u);
}

TEST(PairHash, SplitPointChangesTheHash) {
    EXPECT_NE(hash_pair({"a", "bc"}).pair, hash_pair({"ab", "c"}).pair);
    EXPECT_EQ(hash_pair({"a", "bc"}).pair, hash_pair({"a", "bc"}).pair);
    // The app id's part is the app id's alone.
    EXPECT_EQ(hash_pair({"a", "bc"}).app, hash_pair({"a", "x"}).app);
}

}  // namespace
}  // namespace pellarin::notification
