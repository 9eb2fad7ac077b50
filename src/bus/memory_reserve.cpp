// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/memory_reserve.hpp"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <span>

namespace pellarin::bus {

namespace {

// Room for reading a small call and answering it.
constexpr std::size_t kReserveSize = std::size_t{256} * 1024;
// Taken back after a shortage in small blocks: they fit between what stays allocated in the
// heap (the remembered ids of calls that ended) when the heap cannot grow.
constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kBlocks = kReserveSize / kBlockSize;
// Free beside the reserve before calls that wait are taken again, so that a shortage does not
// end with the first call that frees a little.
constexpr std::size_t kMarginBlocks = kBlocks;

// Called through pointers the compiler cannot see through: an allocation that is freed unused
// (the margin's) must really be made.
void* (*volatile allocate)(std::size_t) = std::malloc;
void (*volatile release)(void*) = std::free;

struct Reserve {
    // At start-up one block of kReserveSize (malloc maps it apart, and touches one page of
    // it); after a shortage kBlocks blocks of kBlockSize.
    std::array<void*, kBlocks> blocks{};
    std::size_t held = 0;  // blocks in use; 0: spent
    bool short_of_memory = false;
};

Reserve reserve;

void free_blocks(std::span<void*> blocks) noexcept {
    for (void*& block : blocks) {
        release(block);
        block = nullptr;
    }
}

// All of `blocks`, each of `size` bytes, or none.
bool take_blocks(std::span<void*> blocks, std::size_t size) noexcept {
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        blocks[n] = allocate(size);
        if (blocks[n] == nullptr) {
            free_blocks(blocks.first(n));
            return false;
        }
    }
    return true;
}

}  // namespace

void take_memory_reserve() noexcept {
    if (reserve.held == 0 && take_blocks(std::span(reserve.blocks).first(1), kReserveSize))
        reserve.held = 1;
    reserve.short_of_memory = reserve.held == 0;
}

bool spend_memory_reserve() noexcept {
    reserve.short_of_memory = true;
    if (reserve.held == 0) return false;
    free_blocks(std::span(reserve.blocks).first(reserve.held));
    reserve.held = 0;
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
    if (reserve.held == 0) {
        if (!take_blocks(reserve.blocks, kBlockSize)) return;
        reserve.held = kBlocks;
    }
    std::array<void*, kMarginBlocks> margin{};
    if (!take_blocks(margin, kBlockSize)) return;
    free_blocks(margin);
    reserve.short_of_memory = false;
}

}  // namespace pellarin::bus
