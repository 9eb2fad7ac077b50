// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The bus layer's errors: BusError for start-up, check() for every set-up call, and the texts
// that a negative errno becomes.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace pellarin::bus {

// A failure of the bus layer during start-up: the chain of causes, outermost first.
class BusError : public std::exception {
public:
    explicit BusError(std::vector<std::string> causes) : causes_(std::move(causes)) {}
    const char* what() const noexcept override { return causes_.front().c_str(); }
    const std::vector<std::string>& causes() const { return causes_; }

private:
    std::vector<std::string> causes_;
};

// The human-readable text of a negative errno; the one place errno becomes text.
std::string errno_text(int negative_errno);

// "<strerror> (os error N)" for a negative errno.
std::string os_error_text(int negative_errno);

// Returns `r` when it is not negative; otherwise throws BusError with the causes `what` (the
// failing call, or what it was for where a user reads it) and the errno's text. Every set-up
// call's result goes through here. Never use it inside a C callback: an exception must not
// unwind through sd-bus or sd-event.
int check(int r, std::string_view what);

}  // namespace pellarin::bus
