// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/wire/call_arguments.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "bus/error.hpp"
#include "bus/wire/message_io.hpp"
#include "bus/wire/signature.hpp"

namespace pellarin::bus {

namespace {
constexpr const char* kNoMemoryToRead = "Not enough memory to read the arguments";

Result<CallArguments> decode_body(sd_bus_message* m, std::string_view body,
                                  std::string_view expected) {
    // `expected` is the argument list wrapped in one structure.
    std::string_view plain = expected.substr(1, expected.size() - 2);
    CallArguments arguments;
    // An upper bound: the 's' inside each a{sv} is counted too, so "ssa{sv}" reserves three for
    // two strings.
    arguments.strings.reserve(
        static_cast<std::size_t>(std::count(plain.begin(), plain.end(), 's')));
    // Enters (body.size() - plain.size()) / 2 structures, so body "((ss))" with plain "ss" enters
    // two and body "ss" enters none.
    int r = enter_wrapping_structs(m, body, plain);
    while (r >= 0 && !plain.empty()) {
        if (plain.front() == 's') {
            // The slot is added before the read; on failure the loop stops and the whole result is
            // discarded.
            r = read_string(m, arguments.strings.emplace_back());
            plain.remove_prefix(1);
        } else if (plain.starts_with("a{sv}")) {
            r = read_variant_dict(m, arguments.dict);
            plain.remove_prefix(5);
        } else {
            break;
        }
    }
    // Takes the same text as a caught std::bad_alloc.
    if (r == -ENOMEM) return out_of_memory(kNoMemoryToRead);
    if (r < 0) return Failure{"Failed to read the arguments: " + errno_text(r)};
    return arguments;
}
}  // namespace

Result<CallArguments> decode_arguments(sd_bus_message* m, std::string_view expected) {
    const char* signature = sd_bus_message_get_signature(m, 1);
    // A null signature is read as an empty body, which matches only an empty `expected`.
    const std::string_view body = signature ? signature : "";
    if (!signature_accepted(body, expected))
        return Failure{signature_mismatch_text(body, expected)};
    // The strings are copied out of the message: a large one may not fit.
    try {
        // The reserve, the string copies and the dictionary inserts inside can all throw
        // std::bad_alloc.
        return decode_body(m, body, expected);
    } catch (const std::bad_alloc&) {
        return out_of_memory(kNoMemoryToRead);
    }
}

}  // namespace pellarin::bus
