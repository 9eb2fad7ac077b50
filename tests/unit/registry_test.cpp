// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/registry.hpp"

#include <gtest/gtest.h>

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

TEST(PortalKeyHash, SplitPointChangesTheHash) {
    PortalKeyHash hash;
    EXPECT_NE(hash({"a", "bc"}), hash({"ab", "c"}));
    EXPECT_EQ(hash({"a", "bc"}), PortalKeyHash()({"a", "bc"}));
}

}  // namespace
}  // namespace pellarin::notification
