// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A value or a failure description, for calls whose failures travel as text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pellarin::bus {

struct Failure {
    std::string description;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Failure failure) : state_(std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    const std::string& failure() const { return std::get<1>(state_).description; }

private:
    std::variant<T, Failure> state_;
};

// For calls that yield nothing on success.
struct Done {};

}  // namespace pellarin::bus
