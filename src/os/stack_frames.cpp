// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "os/stack_frames.hpp"

#if PELLARIN_HAVE_BACKTRACE
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#endif

namespace pellarin::os {

// Reports the configure-time flag as is; when it is false, stack_frames() below is the stub that
// returns nothing.
bool can_walk_stack() {
    return PELLARIN_HAVE_BACKTRACE != 0;
}

#if PELLARIN_HAVE_BACKTRACE

namespace {

// backtrace_symbols() allocates with malloc, so the block is released with std::free, and that one
// call frees the strings as well.
struct FreeDeleter {
    void operator()(char** block) const { std::free(block); }
};

}  // namespace

std::vector<std::string> stack_frames() {
    void* frames[128];
    // At most 128 frames are taken; deeper stacks keep only their innermost 128.
    const int count = ::backtrace(frames, 128);
    if (count <= 0) return {};

    // backtrace_symbols() returns one malloc'd block holding the array and its strings.
    const std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, count));
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // When backtrace_symbols() gives null, each frame falls back to its address, so the frame
        // count stays the same.
        if (symbols) {
            out.emplace_back(symbols.get()[i]);
        } else {
            // "%p" of a 64-bit pointer needs at most 19 bytes with its terminator.
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[i]);
            out.emplace_back(address);
        }
    }
    return out;
}

#else

std::vector<std::string> stack_frames() {
    return {};
}

#endif

}  // namespace pellarin::os
