// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// An open-addressing table of pointers to records that carry their own 32-bit hash: one
// pointer per slot, linear probing, deletion by shifting the run back (no tombstones). The
// table owns no record. It grows by a quarter when more than four fifths of its slots are
// taken, so between 8 and 12.5 bytes of slot stand behind each record, and its slots are
// kept in one block.
//
// Growing needs that block whole. In a heap cut into small pieces at an address-space limit
// (after a flood of waiting calls, say) it may not be had while plenty is free in pieces: the
// table then fills its remaining slots, all but the one that ends every probe, and tries to grow
// again with each insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace pellarin::notification {

// Where the slots come from: the C heap, so that running out is a null rather than an
// exception.
struct HeapSlots {
    static void* allocate(std::size_t count, std::size_t size) noexcept {
        return std::calloc(count, size);
    }
    static void release(void* slots) noexcept { std::free(slots); }
};

template <class Record, class Slots = HeapSlots>
class ProbeTable {
public:
    ProbeTable() = default;
    ProbeTable(const ProbeTable&) = delete;
    ProbeTable& operator=(const ProbeTable&) = delete;
    ~ProbeTable() { Slots::release(static_cast<void*>(slots_)); }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // The record with `hash` for which `matches(record)` holds, or null.
    template <class Match>
    Record* find(std::uint32_t hash, const Match& matches) const {
        if (size_ == 0) return nullptr;
        for (std::size_t i = home(hash);; i = next(i)) {
            Record* record = slots_[i];
            if (record == nullptr) return nullptr;
            if (record->hash == hash && matches(*record)) return record;
        }
    }

    // Adds a record that is not in the table yet. False, changing nothing, when the table
    // cannot grow and only the last free slot is left.
    bool insert(Record* record) {
        if (size_ + 1 > capacity_ - capacity_ / 5 && !grow() && size_ + 2 > capacity_) return false;
        place(slots_, capacity_, record);
        ++size_;
        return true;
    }

    // Takes out the record with `hash` for which `matches(record)` holds and returns it, or null.
    template <class Match>
    Record* erase(std::uint32_t hash, const Match& matches) {
        if (size_ == 0) return nullptr;
        std::size_t hole = home(hash);
        Record* found = nullptr;
        for (;; hole = next(hole)) {
            found = slots_[hole];
            if (found == nullptr) return nullptr;
            if (found->hash == hash && matches(*found)) break;
        }
        // Close the gap: a later record of the run moves back into the hole unless that would
        // put it before its home slot.
        for (std::size_t i = next(hole); slots_[i] != nullptr; i = next(i)) {
            const std::size_t want = home(slots_[i]->hash);
            if (distance(want, i) >= distance(hole, i)) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole] = nullptr;
        --size_;
        return found;
    }

    // Calls `visit(record)` for every record, in no particular order.
    template <class Visit>
    void for_each(const Visit& visit) const {
        for (std::size_t i = 0; i < capacity_; ++i)
            if (slots_[i] != nullptr) visit(*slots_[i]);
    }

private:
    // The hash's place in [0, capacity): its top bits scaled, so any capacity will do.
    std::size_t home(std::uint32_t hash) const { return slot_for(hash, capacity_); }
    static std::size_t slot_for(std::uint32_t hash, std::size_t capacity) {
        return static_cast<std::size_t>((std::uint64_t{hash} * capacity) >> 32);
    }
    std::size_t next(std::size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }
    // Steps from slot `from` forward to slot `to`, wrapping around.
    std::size_t distance(std::size_t from, std::size_t to) const {
        return to >= from ? to - from : to + capacity_ - from;
    }

    static void place(Record** slots, std::size_t capacity, Record* record) {
        std::size_t i = slot_for(record->hash, capacity);
        while (slots[i] != nullptr) i = i + 1 == capacity ? 0 : i + 1;
        slots[i] = record;
    }

    bool grow() {
        const std::size_t capacity = capacity_ < 8 ? 8 : capacity_ + capacity_ / 4;
        auto** slots = static_cast<Record**>(Slots::allocate(capacity, sizeof(Record*)));
        if (slots == nullptr) return false;
        // Each record keeps its hash: growing hashes no text again.
        for (std::size_t i = 0; i < capacity_; ++i)
            if (slots_[i] != nullptr) place(slots, capacity, slots_[i]);
        Slots::release(static_cast<void*>(slots_));
        slots_ = slots;
        capacity_ = capacity;
        return true;
    }

    Record** slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace pellarin::notification
