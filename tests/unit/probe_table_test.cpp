// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/probe_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <ostream>
#include <string>

namespace pellarin::notification {
namespace {

// The record the table is given by pointer: hash is the key it probes with, and value is what each
// test's match lambda compares, so items that share a hash are told apart only by value.
struct Item {
    std::uint32_t hash;
    int value;
};

// Slots that can be refused, as a heap at its address-space limit refuses a large block.
struct RefusableSlots {
    // Static, so the allocator, which is used through its type alone, and the test share one
    // switch; TearDown turns it off again so a failed test cannot leave later tests refused.
    static inline bool refuse = false;
    static void* allocate(std::size_t count, std::size_t size) noexcept {
        return refuse ? nullptr : std::calloc(count, size);
    }
    static void release(void* slots) noexcept { std::free(slots); }
};

using Table = ProbeTable<Item, RefusableSlots>;

struct HashCase {
    const char* name;
    std::uint32_t (*hash)(int value);
};

void PrintTo(const HashCase& c, std::ostream* out) {
    *out << c.name;
}

class ProbeTableWithoutGrowth : public testing::TestWithParam<HashCase> {
protected:
    void TearDown() override { RefusableSlots::refuse = false; }

    // A deque keeps every other item at its address when items are added at the back or removed at
    // the front, which matters because the table holds these pointers and expect_all_found
    // compares find's result to them by address.
    Item* add(int value) { return &items_.emplace_back(Item{GetParam().hash(value), value}); }
    const Item* find(const Item& item) const {
        return table_.find(item.hash, [&](const Item& i) { return i.value == item.value; });
    }
    void expect_all_found() const {
        for (const Item& item : items_) EXPECT_EQ(find(item), &item) << "value " << item.value;
    }

    Table table_;
    std::deque<Item> items_;
};

INSTANTIATE_TEST_SUITE_P(
    Hashes, ProbeTableWithoutGrowth,
    testing::Values(HashCase{"spread",
                             [](int v) { return static_cast<std::uint32_t>(v) * 2654435761u; }},
                    // One run that starts at the last slot and wraps around.
                    HashCase{"all_alike_at_the_end", [](int) { return 0xffffffffu; }}),
    [](const testing::TestParamInfo<HashCase>& row) { return std::string(row.param.name); });

TEST_P(ProbeTableWithoutGrowth, fills_all_slots_but_one_and_grows_again_when_memory_is_back) {
    RefusableSlots::refuse = true;
    // The empty table must get slots before its first record, and the allocator refuses them; the
    // item is then dropped so no later check looks for it.
    EXPECT_FALSE(table_.insert(add(-1))) << "an empty table has no slot to fill";
    items_.clear();
    RefusableSlots::refuse = false;

    int next = 0;
    // With memory available, twenty records let the table size itself; the capacity read next is
    // the baseline that the refused phase must keep.
    for (; next < 20; ++next) ASSERT_TRUE(table_.insert(add(next)));
    const std::size_t capacity = table_.capacity();

    RefusableSlots::refuse = true;
    while (table_.insert(add(next))) ++next;
    items_.pop_back();
    EXPECT_EQ(table_.capacity(), capacity);
    // A full table under refusal still keeps one slot free: the probe for a missing record ends
    // there, and with the all-alike hash every record lies in the one run that wraps past the last
    // slot.
    EXPECT_EQ(table_.size(), capacity - 1);
    expect_all_found();
    const Item missing{GetParam().hash(next + 1000), next + 1000};
    EXPECT_EQ(find(missing), nullptr) << "a probe for a missing record ends at the free slot";

    // A removal frees a slot for the next record.
    const Item& first = items_.front();
    // erase finds the record the same way find does, by hash and then predicate, and hands back
    // the stored pointer.
    EXPECT_EQ(table_.erase(first.hash, [&](const Item& i) { return i.value == first.value; }),
              &first);
    items_.pop_front();
    // Growth is still refused, so this insert succeeds only in the slot the removal freed; the
    // pre-increment keeps every value distinct.
    ASSERT_TRUE(table_.insert(add(++next)));
    expect_all_found();

    RefusableSlots::refuse = false;
    // Once memory is back, one more insert makes the table grow past the capacity it kept under
    // refusal.
    ASSERT_TRUE(table_.insert(add(++next)));
    EXPECT_GT(table_.capacity(), capacity);
    EXPECT_EQ(table_.size(), items_.size());
    expect_all_found();
}

}  // namespace
}  // namespace pellarin::notification
