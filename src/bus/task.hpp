// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Coroutines for method calls. A `Task<T>` is lazy: it starts when awaited and resumes its
// awaiter when it finishes. A `TaskSet` owns the top-level tasks (one per incoming call) and
// can drop them all at shutdown without resuming them; dropping a task destroys its frame and
// with it every awaiter inside, which cancels their pending bus calls.
//
// Exceptions never leave a task. A frame that cannot be allocated makes an empty task, which
// its creator checks before awaiting or spawning it. A task that yields a Result turns
// std::bad_alloc in its body into an out-of-memory failure; any other exception, or one in a
// task without a result, is a bug and terminates.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "bus/result.hpp"

namespace pellarin::bus {

template <class T>
class Task;

class TaskSet;

namespace detail {

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept;
    void await_resume() noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation;

    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    // Nothing on the call path throws; a stray exception is a bug worth stopping for.
    void unhandled_exception() noexcept { std::terminate(); }
};

// What a task whose memory ran out part way yields.
inline constexpr const char* kNoMemoryToFinish = "Not enough memory to finish the call";

template <class T>
struct Promise : PromiseBase {
    std::optional<T> result;
    Task<T> get_return_object();
    static Task<T> get_return_object_on_allocation_failure() noexcept;
    void unhandled_exception() noexcept {
        if constexpr (std::is_constructible_v<T, Failure>) {
            // Anything but a want of memory leaves this function and so terminates.
            try {
                throw;
            } catch (const std::bad_alloc&) {
                result.emplace(out_of_memory(kNoMemoryToFinish));
                return;
            }
        }
        std::terminate();
    }
    template <class U>
    void return_value(U&& value) {
        result.emplace(std::forward<U>(value));
    }
};

// Only a task without a result can be spawned: only its frame keeps the links of a TaskSet's
// list, set while it is a top-level task. A task awaited by another keeps none.
template <>
struct Promise<void> : PromiseBase {
    TaskSet* owner = nullptr;
    Promise* previous = nullptr;
    Promise* next = nullptr;

    Task<void> get_return_object();
    static Task<void> get_return_object_on_allocation_failure() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;

    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    // False when the frame could not be allocated: such a task must not be awaited or spawned.
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        handle_.promise().continuation = awaiter;
        return handle_;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().result);
    }

    // Gives up ownership of the frame.
    std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, {}); }

private:
    void reset() {
        if (handle_) std::exchange(handle_, {}).destroy();
    }
    std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
    return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() {
    return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}
template <class T>
Task<T> Promise<T>::get_return_object_on_allocation_failure() noexcept {
    return Task<T>{std::coroutine_handle<Promise<T>>{}};
}
inline Task<void> Promise<void>::get_return_object_on_allocation_failure() noexcept {
    return Task<void>{std::coroutine_handle<Promise<void>>{}};
}
}  // namespace detail

// Owns running top-level tasks; a finished task removes itself. The tasks are kept in an
// intrusive list through their promises, so spawning allocates nothing beyond the frame.
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { cancel_all(); }

    // Runs `task` until its first suspension (or to its end) before returning. Returns false,
    // running nothing, for a task whose frame could not be allocated.
    bool spawn(Task<void> task) {
        if (!task) return false;
        auto handle = task.release();
        detail::Promise<void>& promise = handle.promise();
        promise.owner = this;
        promise.next = head_;
        if (head_ != nullptr) head_->previous = &promise;
        head_ = &promise;
        ++size_;
        handle.resume();
        return true;
    }

    // Destroys every suspended task without resuming it.
    void cancel_all() {
        while (head_ != nullptr) {
            auto handle = std::coroutine_handle<detail::Promise<void>>::from_promise(*head_);
            forget(*head_);
            handle.destroy();
        }
    }

    std::size_t size() const { return size_; }

private:
    friend struct detail::FinalAwaiter;

    void forget(detail::Promise<void>& promise) noexcept {
        if (promise.previous != nullptr)
            promise.previous->next = promise.next;
        else
            head_ = promise.next;
        if (promise.next != nullptr) promise.next->previous = promise.previous;
        promise.owner = nullptr;
        promise.previous = promise.next = nullptr;
        --size_;
    }

    detail::Promise<void>* head_ = nullptr;
    std::size_t size_ = 0;
};

namespace detail {
// A task resumes its awaiter when it ends; a top-level task has none and frees itself.
template <class P>
std::coroutine_handle<> FinalAwaiter::await_suspend(std::coroutine_handle<P> h) noexcept {
    P& promise = h.promise();
    if (promise.continuation) return promise.continuation;
    if constexpr (std::is_same_v<P, Promise<void>>) {
        if (promise.owner != nullptr) {
            promise.owner->forget(promise);
            h.destroy();
        }
    }
    return std::noop_coroutine();
}
}  // namespace detail

}  // namespace pellarin::bus
