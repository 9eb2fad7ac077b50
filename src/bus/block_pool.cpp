#include "bus/block_pool.hpp"

#include <array>

namespace pellarin::bus::block_pool {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
#else
constexpr bool kRecycle = true;
#endif

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 32;  // blocks up to 512 bytes
// Enough for every block of a few hundred calls in flight; beyond that, frees go to malloc.
constexpr std::size_t kKeptPerClass = 256;

struct FreeBlock {
    FreeBlock* next;
};

// Trivially destructible, so access needs no guard; blocks still listed at exit stay
// reachable from here.
struct Lists {
    std::array<FreeBlock*, kClasses> head;
    std::array<std::size_t, kClasses> count;
};
thread_local Lists t_lists{};

std::size_t class_of(std::size_t size) { return (size + kGranule - 1) / kGranule; }

}  // namespace

void* allocate(std::size_t size) {
    const std::size_t c = class_of(size);
    if (!kRecycle || c == 0 || c > kClasses) return ::operator new(size);
    Lists& lists = t_lists;
    FreeBlock* block = lists.head[c - 1];
    if (block == nullptr) return ::operator new(c * kGranule);
    lists.head[c - 1] = block->next;
    --lists.count[c - 1];
    return block;
}

void deallocate(void* block, std::size_t size) noexcept {
    const std::size_t c = class_of(size);
    if (!kRecycle || c == 0 || c > kClasses) return ::operator delete(block);
    Lists& lists = t_lists;
    if (lists.count[c - 1] >= kKeptPerClass) return ::operator delete(block);
    lists.head[c - 1] = new (block) FreeBlock{lists.head[c - 1]};
    ++lists.count[c - 1];
}

}  // namespace pellarin::bus::block_pool
