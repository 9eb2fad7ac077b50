// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The argument decoding that the object server runs for an incoming call, step for step:
// the signature rule, the wrapping structures, then the reads in argument order. This is
// IncomingCall::accept_arguments and IncomingCall::read without the replies, which need a
// live connection.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus.hpp"

namespace pellarin::fuzz {

struct MethodShape {
    std::string_view expected;  // the in-arguments as one structure, as the dispatcher passes them
    std::string_view reads;     // in order: 's' read_string, 'D' read_variant_dict
};

// Every shape the dispatcher decodes: AddNotification; RemoveNotification and Properties.Get;
// Properties.Set (the value is never read); Properties.GetAll; the argument-less methods.
inline constexpr MethodShape kMethodShapes[] = {
    {"(ssa{sv})", "ssD"}, {"(ss)", "ss"}, {"(ssv)", "ss"}, {"(s)", "s"}, {"()", ""},
};

struct DecodedArguments {
    bool accepted = false;     // by the signature rule
    std::size_t wrapping = 0;  // structures entered before the first argument
    int error = 0;             // negative errno of the first failed step; 0 when all succeeded
    std::vector<std::string> strings;
    bus::VariantDict dict;
};

// Decodes the body of `m` from its start.
DecodedArguments decode_arguments(sd_bus_message* m, const MethodShape& shape);

}  // namespace pellarin::fuzz
