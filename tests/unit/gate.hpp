// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// An awaitable that parks a coroutine, as a call waiting on the daemon is parked, until the
// test resumes it.
#pragma once

#include <coroutine>
#include <utility>

namespace pellarin::test {

struct Gate {
    std::coroutine_handle<> waiter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
    void await_resume() const noexcept {}
    void open() { std::exchange(waiter, {}).resume(); }
};

}  // namespace pellarin::test
