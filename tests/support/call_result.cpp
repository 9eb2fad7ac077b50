// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/call_result.hpp"

#include <systemd/sd-bus.h>

#include <stdexcept>

#include "support/value_wire.hpp"

namespace pellarin::test {
namespace {

// Shared by string(), u32() and vardict(). A reply passes only if it is a method return whose
// whole body signature equals `signature`, so for "s" the body holds exactly one value and front()
// is that value. A body "ss" or an error reply throws instead, with to_string of the reply in the
// message.
const Value& single(const CallResult& result, std::string_view signature) {
    if (result.kind != CallResult::Kind::Return || result.signature != signature) {
        throw std::logic_error("expected a method return of signature " + std::string(signature) +
                               ", got " + to_string(result));
    }
    return result.body.front();
}

}  // namespace

CallResult CallResult::from_reply(sd_bus_message* reply) {
    CallResult result;
    // Both kinds have their body decoded below, so an error's message text stays available to
    // error_message() and is_error_reply().
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        result.kind = Kind::Error;
        result.error_name = sd_bus_message_get_error(reply)->name;
    } else {
        result.kind = Kind::Return;
    }
    // The second argument asks for the signature of the whole body; a null result becomes "", the
    // same as the signature of an empty body.
    const char* signature = sd_bus_message_get_signature(reply, 1);
    result.signature = signature != nullptr ? signature : "";
    result.body = read_body(reply);
    return result;
}

std::optional<std::string> CallResult::error_message() const {
    // Returns nullopt for a method return, for an error with no arguments, and for one whose first
    // argument is not a string.
    if (kind != Kind::Error || body.empty() || body.front().type() != 's') return std::nullopt;
    return body.front().as_string();
}

const std::string& CallResult::string() const {
    return single(*this, "s").as_string();
}

std::uint32_t CallResult::u32() const {
    return static_cast<std::uint32_t>(single(*this, "u").as_unsigned());
}

std::map<std::string, Value> CallResult::vardict() const {
    return single(*this, "a{sv}").as_vardict();
}

std::string to_string(const CallResult& result) {
    switch (result.kind) {
        case CallResult::Kind::Return:
            return "return sig=" + result.signature + " " + body_text(result.body);
        case CallResult::Kind::Error:
            return "error " + result.error_name + " sig=" + result.signature + " " +
                   body_text(result.body);
        // NoAnswer breaks out of the switch and is reported by the final return.
        case CallResult::Kind::NoAnswer:
            break;
    }
    return "no answer";
}

void PrintTo(const CallResult& result, std::ostream* out) {
    *out << to_string(result);
}

testing::AssertionResult is_method_return(const CallResult& result, std::string_view signature) {
    if (result.kind == CallResult::Kind::Return && result.signature == signature) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "expected a method return of signature \"" << signature
                                       << "\", got " << to_string(result);
}

testing::AssertionResult is_error_reply(const CallResult& result, std::string_view name,
                                        std::string_view message) {
    // The signature test comes before body.front(), so front() is reached only when the body holds
    // exactly one string.
    if (result.kind == CallResult::Kind::Error && result.error_name == name &&
        result.signature == "s" && result.body.front().as_string() == message) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "expected error " << name << " sig=s ("
                                       << c_quoted(message) << "), got " << to_string(result);
}

}  // namespace pellarin::test
