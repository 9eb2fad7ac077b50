// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/pair_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/task.hpp"
#include "gate.hpp"

namespace pellarin::notification {
namespace {

using test::Gate;

// One call: waits for its turn, notes that it runs, then waits at `gate` (if any).
bus::Task<void> call(PairQueue& queue, const std::string& app_id, const std::string& id,
                     std::vector<std::string>& ran, std::string name, Gate* gate) {
    const HashedKey key(app_id, id);
    const auto turn = co_await queue.arrive(key);
    ran.push_back(std::move(name));
    if (gate != nullptr) co_await *gate;
}

TEST(PairQueue, CallsForOnePairRunInArrivalOrderOthersAtOnce) {
    PairQueue queue;
    bus::TaskSet calls;
    std::vector<std::string> ran;
    const std::string app = "app", n1 = "n1", n2 = "n2", other_app = "other";
    Gate first, second;
    calls.spawn(call(queue, app, n1, ran, "first", &first));
    calls.spawn(call(queue, app, n1, ran, "second", &second));
    calls.spawn(call(queue, app, n1, ran, "third", nullptr));
    calls.spawn(call(queue, app, n2, ran, "other id", nullptr));
    calls.spawn(call(queue, other_app, n1, ran, "other app", nullptr));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "other id", "other app"}));
    EXPECT_EQ(queue.busy_pairs(), 1u);

    first.open();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "other id", "other app", "second"}));
    second.open();
    EXPECT_EQ(ran.back(), "third");
    EXPECT_EQ(calls.size(), 0u);
    EXPECT_EQ(queue.busy_pairs(), 0u);
}

// Calls that end as soon as their turn comes (a Remove that finds nothing) are started one
// after the other, not one inside the other: a long line cannot exhaust the stack.
TEST(PairQueue, ALongLineOfCallsThatEndAtOnceDoesNotNest) {
    PairQueue queue;
    bus::TaskSet calls;
    std::vector<std::string> ran;
    const std::string app = "app", id = "n1";
    Gate first;
    calls.spawn(call(queue, app, id, ran, "first", &first));
    constexpr int kWaiting = 200000;
    for (int n = 0; n < kWaiting; ++n) calls.spawn(call(queue, app, id, ran, "later", nullptr));
    first.open();
    EXPECT_EQ(ran.size(), kWaiting + 1u);
    EXPECT_EQ(calls.size(), 0u);
    EXPECT_EQ(queue.busy_pairs(), 0u);
}

TEST(PairQueue, ACallDroppedWhileItWaitsLeavesTheLine) {
    PairQueue queue;
    std::vector<std::string> ran;
    const std::string app = "app", id = "n1";
    Gate first;
    bus::TaskSet kept;
    kept.spawn(call(queue, app, id, ran, "first", &first));
    {
        bus::TaskSet dropped;
        dropped.spawn(call(queue, app, id, ran, "dropped", nullptr));
    }
    kept.spawn(call(queue, app, id, ran, "last", nullptr));
    first.open();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(queue.busy_pairs(), 0u);
}

// At shutdown every call is dropped, the later ones first.
TEST(PairQueue, DroppingEveryCallLeavesTheQueueEmpty) {
    PairQueue queue;
    std::vector<std::string> ran;
    const std::string app = "app", id = "n1";
    Gate first;
    {
        bus::TaskSet calls;
        calls.spawn(call(queue, app, id, ran, "first", &first));
        calls.spawn(call(queue, app, id, ran, "second", nullptr));
        calls.spawn(call(queue, app, id, ran, "third", nullptr));
    }
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    EXPECT_EQ(queue.busy_pairs(), 0u);
}

// The length of a pair's line (what the portal bounds): calls behind the running one, counted
// as they join, leave when dropped, and take their turn.
TEST(PairQueue, WaitingCountsTheCallsBehindTheRunningOne) {
    PairQueue queue;
    std::vector<std::string> ran;
    const std::string app = "app", id = "n1", other = "n2";
    Gate first, second;
    bus::TaskSet calls;
    EXPECT_EQ(queue.waiting({app, id}), 0u);
    calls.spawn(call(queue, app, id, ran, "first", &first));
    EXPECT_EQ(queue.waiting({app, id}), 0u);
    calls.spawn(call(queue, app, id, ran, "second", &second));
    {
        bus::TaskSet dropped;
        dropped.spawn(call(queue, app, id, ran, "dropped", nullptr));
        calls.spawn(call(queue, app, id, ran, "third", nullptr));
        EXPECT_EQ(queue.waiting({app, id}), 3u);
    }
    EXPECT_EQ(queue.waiting({app, id}), 2u);
    EXPECT_EQ(queue.waiting({app, other}), 0u);
    first.open();
    EXPECT_EQ(queue.waiting({app, id}), 1u);
    second.open();
    EXPECT_EQ(queue.waiting({app, id}), 0u);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(queue.busy_pairs(), 0u);
}

}  // namespace
}  // namespace pellarin::notification
