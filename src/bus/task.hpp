// Coroutines for method calls. A `Task<T>` is lazy: it starts when awaited and resumes its
// awaiter when it finishes. A `TaskSet` owns the top-level tasks (one per incoming call) and
// can drop them all at shutdown without resuming them; dropping a task destroys its frame and
// with it every awaiter inside, which cancels their pending bus calls.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

namespace pellarin::bus {

template <class T>
class Task;

namespace detail {

struct ContinuationAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
        auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::suspend_always initial_suspend() noexcept { return {}; }
    ContinuationAwaiter final_suspend() noexcept { return {}; }
    // Nothing on the call path throws; a stray exception is a bug worth stopping for.
    void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> result;
    Task<T> get_return_object();
    template <class U>
    void return_value(U&& value) {
        result.emplace(std::forward<U>(value));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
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

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        handle_.promise().continuation = awaiter;
        return handle_;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().result);
    }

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
}  // namespace detail

// Owns running top-level tasks; a finished task removes itself.
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { cancel_all(); }

    // Runs `task` until its first suspension (or to its end) before returning.
    void spawn(Task<void> task) {
        auto root = run(std::move(task), this);
        running_.insert(root.handle.address());
        root.handle.resume();
    }

    // Destroys every suspended task without resuming it.
    void cancel_all() {
        auto running = std::exchange(running_, {});
        for (void* frame : running) std::coroutine_handle<>::from_address(frame).destroy();
    }

    std::size_t size() const { return running_.size(); }

private:
    struct Root {
        struct promise_type {
            TaskSet* owner;
            promise_type(Task<void>&, TaskSet* set) : owner(set) {}
            Root get_return_object() {
                return {std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept { return {}; }
            std::suspend_never final_suspend() noexcept { return {}; }
            void return_void() noexcept {
                owner->running_.erase(std::coroutine_handle<promise_type>::from_promise(*this).address());
            }
            void unhandled_exception() noexcept { std::terminate(); }
        };
        std::coroutine_handle<promise_type> handle;
    };

    static Root run(Task<void> task, TaskSet*) { co_await std::move(task); }

    std::unordered_set<void*> running_;  // frame addresses of the running roots
};

}  // namespace pellarin::bus
