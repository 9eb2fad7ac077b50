// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "heap_counter.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

// Each block carries its size and whether it was watched, in a head of max_align_t's size.
struct Head {
    std::size_t size;
    bool watched;
};
// The head takes a full max_align_t alignment, so the pointer handed out after it keeps malloc's
// alignment.
constexpr std::size_t kHead = alignof(std::max_align_t);
static_assert(sizeof(Head) <= kHead);

constexpr std::size_t kMaxSizes = 256;
// Thread-local, so allocations made by other threads are never counted.
thread_local bool t_on = false;
// Only the first kMaxSizes sizes are stored, while t_count keeps counting past that.
thread_local std::array<std::size_t, kMaxSizes> t_sizes;
thread_local std::size_t t_count = 0;
// Signed, because a watched block from an earlier watch that is freed after a new watch's reset is
// still subtracted.
thread_local std::ptrdiff_t t_held = 0;

}  // namespace

namespace pellarin::test {

HeapWatch::HeapWatch() {
    t_count = 0;
    t_held = 0;
    t_on = true;
}

HeapWatch::~HeapWatch() {
    t_on = false;
}

std::vector<std::size_t> HeapWatch::sizes() const {
    // Counting is switched off while the result vector is allocated, so the query does not record
    // its own block.
    const bool on = std::exchange(t_on, false);
    std::vector<std::size_t> sizes(
        t_sizes.begin(),
        t_sizes.begin() + static_cast<std::ptrdiff_t>(std::min(t_count, kMaxSizes)));
    t_on = on;
    return sizes;
}

std::size_t HeapWatch::held() const {
    return static_cast<std::size_t>(t_held);
}

}  // namespace pellarin::test

void* operator new(std::size_t size) {
    void* block = std::malloc(kHead + size);
    if (block == nullptr) throw std::bad_alloc();
    ::new (block) Head{size, t_on};
    if (t_on) {
        if (t_count < kMaxSizes) t_sizes[t_count] = size;
        ++t_count;
        t_held += static_cast<std::ptrdiff_t>(size);
    }
    return static_cast<char*>(block) + kHead;
}

void operator delete(void* memory) noexcept {
    if (memory == nullptr) return;
    void* block = static_cast<char*>(memory) - kHead;
    const Head* head = static_cast<const Head*>(block);
    // Only blocks allocated while watched, and freed while the watch is still on, reduce the held
    // count.
    if (head->watched && t_on) t_held -= static_cast<std::ptrdiff_t>(head->size);
    std::free(block);
}

// The sized form ignores the size and uses the size stored in the head.
void operator delete(void* memory, std::size_t) noexcept {
    operator delete(memory);
}
