// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/pair_queue.hpp"

#include <utility>

namespace pellarin::notification {

void PairQueue::CallList::push(Arrival& arrival) {
    arrival.previous_ = last;
    arrival.next_ = nullptr;
    if (last != nullptr)
        last->next_ = &arrival;
    else
        first = &arrival;
    last = &arrival;
    ++size;
}

PairQueue::Arrival* PairQueue::CallList::pop() {
    Arrival* arrival = first;
    if (arrival != nullptr) unlink(*arrival);
    return arrival;
}

void PairQueue::CallList::unlink(Arrival& arrival) {
    if (arrival.previous_ != nullptr)
        arrival.previous_->next_ = arrival.next_;
    else
        first = arrival.next_;
    if (arrival.next_ != nullptr)
        arrival.next_->previous_ = arrival.previous_;
    else
        last = arrival.previous_;
    arrival.previous_ = arrival.next_ = nullptr;
    --size;
}

std::size_t PairQueue::waiting(const HashedKey& key) const {
    const auto it = lines_.find(&key);
    return it == lines_.end() ? 0 : it->second.size;
}

PairQueue::Turn::Turn(Turn&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), key_(other.key_) {}

PairQueue::Turn::~Turn() {
    if (queue_ != nullptr) queue_->leave(*key_);
}

bool PairQueue::Arrival::await_ready() {
    // The first call for a pair holds its turn from now on; a later one joins the line.
    const auto [line, first] = queue_.lines_.try_emplace(key_);
    if (first) {
        state_ = State::Holding;
        return true;
    }
    state_ = State::Waiting;
    line->second.push(*this);
    return false;
}

void PairQueue::Arrival::await_suspend(std::coroutine_handle<> waiter) noexcept {
    waiter_ = waiter;
}

PairQueue::Turn PairQueue::Arrival::await_resume() noexcept {
    state_ = State::Holding;
    return Turn(queue_, *key_);
}

PairQueue::Arrival::~Arrival() {
    switch (state_) {
        case State::Arriving:
        case State::Holding:
            return;  // never queued, or the Turn has taken over
        case State::Waiting:
            queue_.lines_.find(key_)->second.unlink(*this);
            return;
        case State::Granted:
            // The turn was handed to this call: pass it on as if it had run.
            queue_.granted_.unlink(*this);
            queue_.leave(*key_);
            return;
    }
}

void PairQueue::leave(const HashedKey& key) {
    auto it = lines_.find(&key);
    Arrival* next = it->second.pop();
    if (next == nullptr) {
        lines_.erase(it);
        return;
    }
    // The entry's key is the key of the call that held the turn, which ends now.
    auto node = lines_.extract(it);
    node.key() = next->key_;
    lines_.insert(std::move(node));
    next->state_ = Arrival::State::Granted;
    granted_.push(*next);
    resume_granted();
}

void PairQueue::resume_granted() {
    if (resuming_) return;  // an outer leave() is resuming: it takes this one too
    resuming_ = true;
    while (Arrival* arrival = granted_.pop()) {
        // Resuming ends the co_await expression, which destroys `arrival`.
        arrival->state_ = Arrival::State::Holding;
        arrival->waiter_.resume();
    }
    resuming_ = false;
}

}  // namespace pellarin::notification
