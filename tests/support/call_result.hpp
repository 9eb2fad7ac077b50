// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// What came back for one method call, decoded whole, with the checks tests make on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus_value.hpp"

struct sd_bus_message;

namespace pellarin::test {

struct CallResult {
    enum class Kind {
        Return,    // a method return
        Error,     // an error reply, from the peer, the bus or sd-bus itself
        NoAnswer,  // the test's deadline passed first
    };
    Kind kind = Kind::NoAnswer;
    std::string error_name;  // Error only
    std::string signature;   // of the reply's body; "" when the body is empty
    std::vector<Value> body;

    // Decodes a method return or error reply.
    static CallResult from_reply(sd_bus_message* reply);

    bool ok() const { return kind == Kind::Return; }
    // The error's message: the first body argument when it is a string.
    std::optional<std::string> error_message() const;
    // The single value of a reply whose signature is "s", "u" or "a{sv}" respectively;
    // they throw std::logic_error for any other reply (and the test fails with its text).
    const std::string& string() const;
    std::uint32_t u32() const;
    std::map<std::string, Value> vardict() const;
};

// "return sig=s (\"x\")", "error org.example.Error sig= ()", "no answer".
std::string to_string(const CallResult& result);
void PrintTo(const CallResult& result, std::ostream* out);

// A method return whose body has exactly `signature`.
testing::AssertionResult is_method_return(const CallResult& result, std::string_view signature);

// An error reply named `name` whose body is exactly one string, `message`.
testing::AssertionResult is_error_reply(const CallResult& result, std::string_view name,
                                        std::string_view message);

}  // namespace pellarin::test
