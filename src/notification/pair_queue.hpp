// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Calls for one pair (app_id, id) take effect in the order they arrive: each waits here until
// every earlier call for its pair has ended, then runs against the registry as those left it.
// Calls for other pairs never wait. Everything runs on the loop's one thread: nothing is locked,
// and a waiting call holds nothing but its place in its pair's line.
#pragma once

#include <coroutine>
#include <cstddef>
#include <unordered_map>

#include "notification/registry.hpp"

namespace pellarin::notification {

class PairQueue {
public:
    class Arrival;

    // The right to act on one pair; dropping it lets the pair's next call run.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class Arrival;
        Turn(PairQueue& queue, PortalKeyView key) : queue_(&queue), key_(key) {}
        PairQueue* queue_;
        PortalKeyView key_;
    };

    // `co_await queue.arrive(key)` yields the pair's Turn: at once when no call for the pair is
    // running, otherwise once the earlier ones have ended. The key's texts must outlive the Turn.
    class Arrival {
    public:
        Arrival(PairQueue& queue, PortalKeyView key) : queue_(queue), key_(key) {}
        Arrival(const Arrival&) = delete;
        Arrival& operator=(const Arrival&) = delete;
        // A call dropped while it waits (at shutdown) leaves its line.
        ~Arrival();

        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiter) noexcept;
        Turn await_resume() noexcept;

    private:
        friend class PairQueue;
        enum class State { Arriving, Waiting, Granted, Holding };
        PairQueue& queue_;
        PortalKeyView key_;
        State state_ = State::Arriving;
        std::coroutine_handle<> waiter_;
        // Links in its pair's line while Waiting, in the queue's ready list while Granted.
        Arrival* previous_ = nullptr;
        Arrival* next_ = nullptr;
    };

    PairQueue() = default;
    PairQueue(const PairQueue&) = delete;
    PairQueue& operator=(const PairQueue&) = delete;

    Arrival arrive(PortalKeyView key) { return Arrival(*this, key); }

    // Pairs with a call running (the queue's whole size: idle pairs take no room).
    std::size_t busy_pairs() const { return lines_.size(); }
    // Calls of the pair waiting behind the one that holds its turn.
    std::size_t waiting(PortalKeyView key) const;

private:
    struct List {
        Arrival* first = nullptr;
        Arrival* last = nullptr;
        std::size_t size = 0;
        void push(Arrival& arrival);
        Arrival* pop();
        void unlink(Arrival& arrival);
    };

    // The calls of one busy pair after the one that holds its turn, oldest first.
    using Line = List;

    void leave(PortalKeyView key);
    void resume_granted();

    // Keyed by the texts of the call that holds the pair's turn.
    std::unordered_map<PortalKeyView, Line, PortalKeyHash> lines_;
    // Calls whose turn has come, resumed one after the other by the outermost leave(), so a
    // long line of calls that end at once never nests on the stack.
    List granted_;
    bool resuming_ = false;
};

}  // namespace pellarin::notification
