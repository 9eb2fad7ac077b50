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
    // Ordinary lines may fill `limit` bytes; `final_room` more is kept for the last lines of
    // the process, so that they are kept even when the backlog is full.
    explicit Backlog(std::size_t limit, std::size_t final_room = 0)
        : limit_(limit), final_room_(final_room) {}

    bool empty() const { return head_ == bytes_.size(); }
    // Empty, and no drop waiting to be told: a new line may go straight out.
    bool idle() const { return empty() && dropped_ == 0 && held_.empty(); }
    // The bytes still to be written, oldest first.
    std::string_view pending() const { return std::string_view(bytes_).substr(head_); }
    std::size_t capacity() const { return bytes_.capacity(); }
    // What one write takes of pending(): whole lines of at most PIPE_BUF bytes, which a pipe
    // takes in one piece or not at all, so that another writer's lines never land inside ours;
    // a longer first line on its own.
    std::string_view next_write() const;

    // Queues a whole line. Once a line has been dropped for want of room, every line is dropped
    // until the backlog has drained, so that the gap sits in one place. A line longer than the
    // limit is always dropped. Returns whether queued.
    bool push(std::string_view line);
    // Queues one of the last lines, which may use the room kept for them. When lines are being
    // dropped it waits behind the gap, until release_held() once the count has been told.
    bool push_final(std::string_view line);
    // Queues the unwritten rest of a line whose start is already out; always kept, so that the
    // line ends whole (the line itself was within the limit).
    void push_rest(std::string_view rest);
    // `count` bytes from the front have been written.
    void consume(std::size_t count);
    // Forgets everything queued; its lines count as dropped. Returns whether what was written
    // ends inside a line, whose rest is now lost.
    bool discard();
    // The number of lines dropped since the last call, once the backlog is empty (0 before).
    std::uint64_t take_dropped();
    // Queues the last lines that waited behind a gap.
    void release_held();

private:
    std::size_t limit_;
    std::size_t final_room_;
    std::string bytes_;
    std::size_t head_ = 0;  // bytes_ before this are written
    std::uint64_t dropped_ = 0;
    std::string held_;        // last lines waiting for the gap's count to be told
    bool line_open_ = false;  // the last byte written was not a line end
};

}  // namespace pellarin::log
