// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/backlog.hpp"

#include <algorithm>
#include <utility>

namespace pellarin::log {

namespace {
// Memory kept for the next stall once the backlog has drained; a stall that needed more
// (a huge line, a long one) gives the rest back.
constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;
}  // namespace

bool Backlog::push(std::string_view line) {
    if (dropped_ > 0 || line.size() > limit_ - std::min(limit_, pending().size())) {
        ++dropped_;
        return false;
    }
    bytes_.append(line);
    return true;
}

void Backlog::push_rest(std::string_view rest) {
    bytes_.append(rest);
}

void Backlog::consume(std::size_t count) {
    head_ += std::min(count, bytes_.size() - head_);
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

void Backlog::discard() {
    dropped_ += static_cast<std::uint64_t>(std::ranges::count(pending(), '\n'));
    consume(pending().size());
}

std::uint64_t Backlog::take_dropped() {
    if (!empty()) return 0;
    return std::exchange(dropped_, 0);
}

}  // namespace pellarin::log
