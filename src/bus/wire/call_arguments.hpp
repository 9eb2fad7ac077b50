// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Decoding an incoming call's arguments: the one place that reads a call's body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bus/result.hpp"
#include "bus/values.hpp"

struct sd_bus_message;

namespace pellarin::bus {

// The in-arguments of a call, decoded by its method's signature.
struct CallArguments {
    std::vector<std::string> strings;  // the string arguments, in order
    VariantDict dict;                  // the a{sv} argument, when the method has one
};

// Decodes the body of `m` for a method whose in-arguments, as one structure, are `expected`
// (such as "(ssa{sv})"): the signature rule, the structures that wrap the arguments, then each
// argument in order. Strings are copied, an a{sv} is read by the dictionary rule, and reading
// ends at the first argument of another type (the service reads none). The failure is the
// message of the call's InvalidArgs reply, or a want of memory (never an exception).
Result<CallArguments> decode_arguments(sd_bus_message* m, std::string_view expected);

}  // namespace pellarin::bus
