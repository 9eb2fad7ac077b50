// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/task.hpp"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "gate.hpp"

namespace {
// Set while a test wants every coroutine frame allocation to fail.
thread_local bool t_frames_fail = false;
}  // namespace

// Coroutine frames of a promise with get_return_object_on_allocation_failure come from here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The thread_local flag is checked first, so only the thread that set it sees failures;
    // otherwise the throwing operator new is used and its bad_alloc becomes nullptr, as a nothrow
    // form must return.
    if (t_frames_fail) return nullptr;
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace pellarin::bus {
namespace {

using test::Gate;

// Records destruction, standing in for a pending call's slot.
struct Tracker {
    // Points at a counter owned by the test, so a destruction can be seen after the frame that
    // held the tracker is gone.
    int* destroyed;
    ~Tracker() { ++*destroyed; }
};

Task<int> inner(Gate& gate, int value, int* destroyed) {
    // Lives in inner's frame, so the counter rises when that frame is destroyed, whether it
    // finished or was cancelled.
    Tracker tracker{destroyed};
    co_await gate;
    co_return value * 2;
}

Task<void> outer(Gate& gate, int value, std::vector<int>& finished, int* destroyed) {
    int result = co_await inner(gate, value, destroyed);
    finished.push_back(result);
}

TEST(TaskSet, TasksFinishInTheOrderTheyAreResumed) {
    TaskSet set;
    Gate first, second;
    std::vector<int> finished;
    int destroyed = 0;
    set.spawn(outer(first, 1, finished, &destroyed));
    set.spawn(outer(second, 2, finished, &destroyed));
    EXPECT_EQ(set.size(), 2u);
    // Resuming the second gate first finishes outer(second, 2) first: 2 * 2 = 4 goes in before 1 *
    // 2 = 2, giving {4, 2}.
    second.waiter.resume();
    first.waiter.resume();
    EXPECT_EQ(finished, (std::vector<int>{4, 2}));
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(destroyed, 2);
}

TEST(TaskSet, CancelAllDestroysSuspendedFramesWithoutResuming) {
    TaskSet set;
    Gate gate;
    std::vector<int> finished;
    int destroyed = 0;
    set.spawn(outer(gate, 1, finished, &destroyed));
    // Both frames are suspended at the gate; cancelling destroys them, so the tracker counts one
    // and push_back never runs.
    set.cancel_all();
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(set.size(), 0u);
}

Task<void> immediate(std::vector<int>& finished) {
    finished.push_back(1);
    co_return;
}

TEST(TaskSet, TaskThatNeverSuspendsEndsInsideSpawn) {
    TaskSet set;
    std::vector<int> finished;
    // immediate has no suspension point, so it runs to its end inside spawn and the set is empty
    // again at once.
    set.spawn(immediate(finished));
    EXPECT_EQ(finished, std::vector<int>{1});
    EXPECT_EQ(set.size(), 0u);
}

Task<Result<Done>> runs_out_of_memory(Gate& gate) {
    co_await gate;
    throw std::bad_alloc();
}

Task<void> keep_outcome(Task<Result<Done>> operation, std::vector<Result<Done>>& outcomes) {
    outcomes.push_back(co_await operation);
}

TEST(TaskMemory, AFrameThatCannotBeAllocatedMakesAnEmptyTaskThatIsNotSpawned) {
    TaskSet set;
    std::vector<int> finished;
    // The flag covers only the call that allocates the frame, so the later allocations in this
    // test succeed.
    t_frames_fail = true;
    Task<void> task = immediate(finished);
    t_frames_fail = false;
    EXPECT_FALSE(task);
    // An empty task is false, and spawn refuses it by returning false; the last spawn shows the
    // set still takes tasks.
    EXPECT_FALSE(set.spawn(std::move(task)));
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(set.size(), 0u);
    EXPECT_TRUE(set.spawn(immediate(finished)));
}

TEST(TaskMemory, WantOfMemoryInATaskWithAResultBecomesItsFailure) {
    TaskSet set;
    Gate gate;
    std::vector<Result<Done>> outcomes;
    // The bad_alloc thrown after the resume is expected to come out of the co_await as a failed
    // Result that keep_outcome stores, not as an exception that escapes the task.
    ASSERT_TRUE(set.spawn(keep_outcome(runs_out_of_memory(gate), outcomes)));
    gate.waiter.resume();
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_FALSE(outcomes[0].ok());
    EXPECT_STREQ(outcomes[0].error().no_memory, "Not enough memory to finish the call");
    EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace pellarin::bus
