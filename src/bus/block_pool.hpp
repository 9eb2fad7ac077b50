// Recycles the small blocks that every call allocates and frees again: coroutine frames and
// the nodes of the decoded dictionary. With many calls in flight those frees overflow malloc's
// per-thread cache and take its slow path; here a freed block waits on this thread's list for
// the next block of its size. Under AddressSanitizer blocks go straight to malloc, so reuse
// after free stays visible.
#pragma once

#include <cstddef>
#include <new>

namespace pellarin::bus {

namespace block_pool {

void* allocate(std::size_t size);
void deallocate(void* block, std::size_t size) noexcept;

}  // namespace block_pool

// A standard allocator over the pool, for containers built and dropped per call.
template <class T>
struct PoolAllocator {
    using value_type = T;

    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(block_pool::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { block_pool::deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace pellarin::bus
