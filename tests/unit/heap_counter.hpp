// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Watches the calling thread's heap through a replaced global operator new / delete: the size
// of every block asked for while switched on, and the bytes those blocks still hold.
#pragma once

#include <cstddef>
#include <vector>

namespace pellarin::test {

class HeapWatch {
public:
    HeapWatch();
    ~HeapWatch();
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    // Sizes asked of operator new since the watch began, in order.
    std::vector<std::size_t> sizes() const;
    // Bytes asked for since the watch began and not given back yet.
    std::size_t held() const;
};

}  // namespace pellarin::test
