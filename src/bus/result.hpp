// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A value or a failure description, for calls whose failures travel as text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pellarin::bus {

struct Failure {
    std::string description;
    // Set when memory ran out: the caller is answered with NoMemory and this sentence, which
    // names the step. Static text, so that saying it needs no memory; `description` is empty.
    const char* no_memory = nullptr;
    // The bus itself answered that the call's destination does not exist (a unique name whose
    // connection has gone): nobody received the call.
    bool no_recipient = false;
    // The answer was an error reply (from the callee, or from the bus for it), not a lost
    // connection, a want of memory or a reply of the wrong shape.
    bool error_reply = false;
};

inline Failure out_of_memory(const char* sentence) {
    return Failure{{}, sentence};
}

// `failure` as a failure of the step `context` names ("Notify: "): its description after the
// context; a want of memory keeps its own sentence.
inline Failure in_context(std::string_view context, const Failure& failure) {
    if (failure.no_memory != nullptr) return failure;
    std::string description(context);
    description += failure.description;
    return Failure{std::move(description)};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Failure failure) : state_(std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    // Once !ok(): the failure, and its text alone.
    const Failure& error() const { return std::get<1>(state_); }
    const std::string& error_text() const { return error().description; }

private:
    std::variant<T, Failure> state_;
};

// For calls that yield nothing on success.
struct Done {};

}  // namespace pellarin::bus
