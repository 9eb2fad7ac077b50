// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// An interface served on an object path: its name, its description and its method table.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bus/server/incoming_call.hpp"
#include "bus/task.hpp"
#include "bus/wire/call_arguments.hpp"

namespace pellarin::bus {

struct ObjectNode;

// A call as its method's handler receives it.
struct Invocation {
    IncomingCall call;        // for its single reply
    CallArguments arguments;  // decoded by the method's signature
    const ObjectNode* node;   // the node it is addressed to
};

// A handler that answers at once, before it returns.
using AnswerNow = std::function<void(Invocation&)>;
// A handler that waits: it returns the task that answers. The call's message is released
// before the task runs.
using AnswerLater = std::function<Task<void>(Invocation)>;

// One method: the object server finds it by `member`, decodes the call by `signature` (the
// in-arguments as one structure, such as "(ss)") and then runs `handler`.
struct Method {
    std::string_view member;
    std::string_view signature;
    std::variant<AnswerNow, AnswerLater> handler;
    // Its calls wait holding memory, as many as callers send: while memory is short (see
    // memory_reserve.hpp) they are refused at once, before their arguments are read.
    bool refused_while_memory_is_short = false;
};

class Interface {
public:
    Interface(std::string_view name, std::string_view description, std::vector<Method> methods)
        : name_(name), description_(description), methods_(std::move(methods)) {}
    virtual ~Interface() = default;

    std::string_view name() const { return name_; }
    // The introspection fragment, written at level 0.
    std::string_view description() const { return description_; }
    // The method named exactly `member`, or nothing.
    const Method* find_method(std::string_view member) const {
        for (const Method& method : methods_)
            if (method.member == member) return &method;
        return nullptr;
    }

private:
    std::string_view name_;
    std::string_view description_;
    std::vector<Method> methods_;
};

}  // namespace pellarin::bus
