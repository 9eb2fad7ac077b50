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

#include "notification/pair_key.hpp"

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
        Turn(PairQueue& queue, const HashedKey& key) : queue_(&queue), key_(&key) {}
        PairQueue* queue_;
        const HashedKey* key_;
    };

    // `co_await queue.arrive(key)` yields the pair's Turn: at once when no call for the pair is
    // running, otherwise once the earlier ones have ended. The key (and its texts) must outlive
    // the Turn.
    class Arrival {
    public:
        Arrival(PairQueue& queue, const HashedKey& key) : queue_(queue), key_(&key) {}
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
        const HashedKey* key_;
        State state_ = State::Arriving;
        std::coroutine_handle<> waiter_;
        // Links in its pair's line while Waiting, in the queue's ready list while Granted.
        Arrival* previous_ = nullptr;
        Arrival* next_ = nullptr;
    };

    PairQueue() = default;
    PairQueue(const PairQueue&) = delete;
    PairQueue& operator=(const PairQueue&) = delete;

    Arrival arrive(const HashedKey& key) { return Arrival(*this, key); }
    // The Turn keeps the key: a temporary one would be gone before the Turn.
    Arrival arrive(const HashedKey&& key) = delete;

    // Pairs with a call running (the queue's whole size: idle pairs take no room).
    std::size_t busy_pairs() const { return lines_.size(); }
    // Calls of the pair waiting behind the one that holds its turn.
    std::size_t waiting(const HashedKey& key) const;

private:
    // Waiting calls, oldest first, linked through their Arrivals.
    struct CallList {
        Arrival* first = nullptr;
        Arrival* last = nullptr;
        std::size_t size = 0;
        void push(Arrival& arrival);
        Arrival* pop();
        void unlink(Arrival& arrival);
    };

    // A busy pair is found by the key of the call that holds its turn, hashed once by that call.
    struct KeyHash {
        std::size_t operator()(const HashedKey* key) const noexcept {
            return static_cast<std::size_t>(key->hash.pair);
        }
    };
    struct SamePair {
        bool operator()(const HashedKey* a, const HashedKey* b) const noexcept {
            return a->key == b->key;
        }
    };

    void leave(const HashedKey& key);
    void resume_granted();

    // Each busy pair's line: the calls after the one that holds its turn.
    std::unordered_map<const HashedKey*, CallList, KeyHash, SamePair> lines_;
    // Calls whose turn has come, resumed one after the other by the outermost leave(), so a
    // long line of calls that end at once never nests on the stack.
    CallList granted_;
    bool resuming_ = false;
};

}  // namespace pellarin::notification
