// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The ids the fake daemon hands out for Notify: the scripted ones in order, then counting on
// from the largest of them + 1 (from 1 when none are scripted).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pellarin::fake_daemon {

class IdSequence {
public:
    explicit IdSequence(std::vector<std::uint32_t> scripted)
        : scripted_(std::move(scripted)),
          after_(scripted_.empty() ? 1
                                   : *std::max_element(scripted_.begin(), scripted_.end()) + 1) {}

    std::uint32_t next() { return at_ < scripted_.size() ? scripted_[at_++] : after_++; }

private:
    std::vector<std::uint32_t> scripted_;
    std::size_t at_ = 0;
    std::uint32_t after_;
};

}  // namespace pellarin::fake_daemon
