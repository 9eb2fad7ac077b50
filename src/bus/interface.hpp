// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// An interface served on an object path: its description and its member dispatch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bus/incoming_call.hpp"
#include "bus/task.hpp"

namespace pellarin::bus {

class Interface {
public:
    virtual ~Interface() = default;

    virtual std::string_view name() const = 0;
    // The introspection fragment, written at level 0.
    virtual std::string_view description() const = 0;
    // A handler for `member` that takes the call over, or nothing (and `call` untouched) when
    // the interface has no such member.
    virtual std::optional<Task<void>> dispatch(std::string_view member, IncomingCall& call) = 0;
};

}  // namespace pellarin::bus
