// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Lines that standard output could not take yet, kept in order as one byte queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellarin::log {

class Backlog {
public:
    explicit Backlog(std::size_t limit) : limit_(limit) {}

    bool empty() const { return head_ == bytes_.size(); }
    // Empty, and no drop waiting to be told: a new line may go straight out.
    bool idle() const { return empty() && dropped_ == 0; }
    // The bytes still to be written, oldest first.
    std::string_view pending() const { return std::string_view(bytes_).substr(head_); }
    std::size_t capacity() const { return bytes_.capacity(); }

    // Queues a whole line. Once a line has been dropped for want of room, every line is dropped
    // until the backlog has drained, so that the gap sits in one place. Returns whether queued.
    bool push(std::string_view line);
    // Queues the unwritten rest of a line whose start is already out; always kept, so that the
    // line ends whole even when that passes the limit.
    void push_rest(std::string_view rest);
    // `count` bytes from the front have been written.
    void consume(std::size_t count);
    // Forgets everything queued; its lines count as dropped.
    void discard();
    // The number of lines dropped since the last call, once the backlog is empty (0 before).
    std::uint64_t take_dropped();

private:
    std::size_t limit_;
    std::string bytes_;
    std::size_t head_ = 0;  // bytes_ before this are written
    std::uint64_t dropped_ = 0;
};

}  // namespace pellarin::log
