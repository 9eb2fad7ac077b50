// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log_allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
// The flag and the counter are per thread, so allocations made by other threads while one thread
// counts are never added to its total.
thread_local bool t_counting = false;
thread_local int t_allocations = 0;
}  // namespace

namespace pellarin::log::testing {

void count_allocations(bool on) {
    t_counting = on;
}

int counted_allocations() {
    return t_allocations;
}

}  // namespace pellarin::log::testing

void* operator new(std::size_t size) {
    if (t_counting) ++t_allocations;
    // A zero-byte request still asks malloc for one byte, so each successful call returns a usable
    // pointer.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
