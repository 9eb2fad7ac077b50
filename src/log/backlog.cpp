// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/backlog.hpp"

#include <limits.h>

#include <algorithm>
#include <utility>

namespace pellarin::log {

namespace {
// Memory kept for the next stall once the backlog has drained; a stall that needed more
// (a huge line, a long one) gives the rest back.
constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;

std::uint64_t lines_in(std::string_view bytes) {
    return static_cast<std::uint64_t>(std::ranges::count(bytes, '\n'));
}
}  // namespace

std::string_view Backlog::next_write() const {
    const std::string_view all = pending();
    if (all.size() <= PIPE_BUF) return all;
    const std::size_t last_end = all.rfind('\n', PIPE_BUF - 1);
    if (last_end != std::string_view::npos) return all.substr(0, last_end + 1);
    const std::size_t first_end = all.find('\n');
    return first_end == std::string_view::npos ? all : all.substr(0, first_end + 1);
}

bool Backlog::push(std::string_view line) {
    if (dropped_ > 0 || line.size() > limit_ - std::min(limit_, pending().size())) {
        ++dropped_;
        return false;
    }
    bytes_.append(line);
    return true;
}

bool Backlog::push_final(std::string_view line) {
    const std::size_t room = limit_ + final_room_;
    if (dropped_ == 0 && line.size() <= room - std::min(room, pending().size())) {
        bytes_.append(line);
        return true;
    }
    if (dropped_ > 0 && line.size() <= final_room_ - held_.size()) {
        held_.append(line);
        return true;
    }
    ++dropped_;
    return false;
}

void Backlog::push_rest(std::string_view rest) {
    bytes_.append(rest);
}

void Backlog::consume(std::size_t count) {
    count = std::min(count, bytes_.size() - head_);
    if (count == 0) return;
    head_ += count;
    line_open_ = bytes_[head_ - 1] != '\n';
    if (empty()) {
        head_ = 0;
        bytes_.clear();
        if (bytes_.capacity() > kKeptCapacity) std::string().swap(bytes_);
    } else if (head_ >= bytes_.size() / 2) {
        // Keeps the written front from growing without bound while the reader is slow.
        bytes_.erase(0, head_);
        head_ = 0;
    }
}

bool Backlog::discard() {
    dropped_ += lines_in(pending()) + lines_in(held_);
    held_.clear();
    head_ = 0;
    bytes_.clear();
    if (bytes_.capacity() > kKeptCapacity) std::string().swap(bytes_);
    return std::exchange(line_open_, false);
}

std::uint64_t Backlog::take_dropped() {
    if (!empty()) return 0;
    return std::exchange(dropped_, 0);
}

void Backlog::release_held() {
    bytes_.append(held_);
    held_.clear();
}

}  // namespace pellarin::log
