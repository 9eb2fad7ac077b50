// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include <stdexcept>

#include "outcome.hpp"

namespace pellarin::fake_daemon {
namespace {

using test::Value;

// Builds one sample value for a single complete type, chosen by its first character. For 'a' the
// element type is everything after it, so "as" gives an empty array of s. For '(' the parentheses
// are stripped and the inside goes back through sample_body, so "(us)" gives a structure of u 7
// and s "x". Any other first character throws std::invalid_argument naming the type.
Value sample_value(const std::string& type) {
    switch (type.front()) {
        case 'y':
            return Value::y(7);
        case 'b':
            return Value::b(true);
        case 'n':
            return Value::n(7);
        case 'q':
            return Value::q(7);
        case 'i':
            return Value::i(7);
        case 'u':
            return Value::u(7);
        case 'x':
            return Value::x(7);
        case 't':
            return Value::t(7);
        case 'd':
            return Value::d(7.5);
        case 's':
            return Value::s("x");
        case 'o':
            return Value::o("/x");
        case 'g':
            return Value::g("s");
        case 'v':
            return Value::v(Value::s("x"));
        case 'a':
            return Value::array(type.substr(1), {});
        case '(':
            return Value::structure(sample_body(type.substr(1, type.size() - 2)));
        default:
            throw std::invalid_argument("no sample value for type " + type);
    }
}

}  // namespace

// Each complete type of the signature becomes one value, in order, so "us" gives u 7 then s "x".
std::vector<Value> sample_body(const std::string& signature) {
    std::vector<Value> body;
    for (const auto& type : test::split_signature(signature)) body.push_back(sample_value(type));
    return body;
}

}  // namespace pellarin::fake_daemon
