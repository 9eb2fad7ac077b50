// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/memory_reserve.hpp"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <span>

namespace pellarin::bus {

namespace {

// 256 KiB in blocks of 1 KiB: room for reading a small call and answering it. Small blocks
// come from the heap and go back to it, and they fit between what stays allocated there (the
// remembered ids of calls that ended), so that the reserve can be taken back once calls have
// ended even when the heap cannot grow.
constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kReserveBlocks = 256;
// Free beside the reserve before calls that wait are taken again, so that a shortage does not
// end with the first call that frees a little.
constexpr std::size_t kMarginBlocks = 256;

// Called through pointers the compiler cannot see through: an allocation that is freed unused
// (the margin's) must really be made.
void* (*volatile allocate)(std::size_t) = std::malloc;
void (*volatile release)(void*) = std::free;

struct Reserve {
    std::array<void*, kReserveBlocks> blocks{};
    bool held = false;
    bool short_of_memory = false;
};

Reserve reserve;

void free_blocks(std::span<void*> blocks) noexcept {
    for (void*& block : blocks) {
        release(block);
        block = nullptr;
    }
}

// All of `blocks`, or none.
bool take_blocks(std::span<void*> blocks) noexcept {
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        blocks[n] = allocate(kBlockSize);
        if (blocks[n] == nullptr) {
            free_blocks(blocks.first(n));
            return false;
        }
    }
    return true;
}

}  // namespace

void take_memory_reserve() noexcept {
    if (!reserve.held) reserve.held = take_blocks(reserve.blocks);
    reserve.short_of_memory = !reserve.held;
}

bool spend_memory_reserve() noexcept {
    reserve.short_of_memory = true;
    if (!reserve.held) return false;
    free_blocks(reserve.blocks);
    reserve.held = false;
    return true;
}

void note_memory_ran_out() noexcept {
    reserve.short_of_memory = true;
}

bool memory_is_short() noexcept {
    return reserve.short_of_memory;
}

void recover_memory_reserve() noexcept {
    if (!reserve.short_of_memory) return;
    if (!reserve.held) {
        if (!take_blocks(reserve.blocks)) return;
        reserve.held = true;
    }
    std::array<void*, kMarginBlocks> margin{};
    if (!take_blocks(margin)) return;
    free_blocks(margin);
    reserve.short_of_memory = false;
}

}  // namespace pellarin::bus
