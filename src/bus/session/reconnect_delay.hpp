// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// How long to wait before connecting to the bus again after the connection broke, so that a
// peer who keeps sending a message the service cannot receive never makes it spin.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace pellarin::bus {

// At once after the first break; then each wait is twice the one before, from 250 ms up to
// 16 s, while breaks and failed attempts follow each other. A connection that held for a
// minute starts the count afresh. After kAttempts failed attempts in a row it gives up.
class ReconnectDelay {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kAttempts = 10;
    static constexpr std::chrono::milliseconds kFirstPause{250};
    static constexpr std::chrono::milliseconds kLongestPause{16000};
    static constexpr std::chrono::seconds kSettled{60};

    // Connected (at start-up or again) at `now`.
    void connected(Clock::time_point now) { connected_at_ = now; }

    // The connection broke at `now`: the wait before the first attempt.
    std::chrono::milliseconds after_break(Clock::time_point now) {
        if (now - connected_at_ >= kSettled) next_ = std::chrono::milliseconds{0};
        failures_ = 0;
        return advance();
    }

    // An attempt failed: the wait before the next one; nullopt once kAttempts have failed.
    std::optional<std::chrono::milliseconds> after_failure() {
        if (++failures_ >= kAttempts) return std::nullopt;
        return advance();
    }

    int failures() const { return failures_; }

private:
    std::chrono::milliseconds advance() {
        const auto wait = next_;
        next_ = std::clamp(next_ * 2, kFirstPause, kLongestPause);
        return wait;
    }

    std::chrono::milliseconds next_{0};
    Clock::time_point connected_at_{};
    int failures_ = 0;
};

}  // namespace pellarin::bus
