// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/bus_value.hpp"

#include <stdexcept>

namespace pellarin::test {
namespace {

// Codes that are complete types on their own and may serve as dict-entry keys. 'v' is also
// complete alone but cannot be a key, so it is checked separately.
constexpr std::string_view kBasicTypes = "ybnqiuxtdsogh";

// Length of the complete type starting at `pos`; throws when there is none.
std::size_t complete_type_length(std::string_view sig, std::size_t pos, bool after_array) {
    auto fail = [&] {
        throw std::invalid_argument("invalid D-Bus signature \"" + std::string(sig) + "\"");
    };
    // Running past the end means a container was left open, as in "a" or "(s".
    if (pos >= sig.size()) fail();
    const char c = sig[pos];
    if (kBasicTypes.find(c) != std::string_view::npos || c == 'v') return 1;
    // For "a{sv}" at 0, the result is 1 plus the length of "{sv}" at 1. There the key is 's', the
    // value 'v' has length 1 and ends at 4, where '}' is found, so that part gives 4 + 1 - 1 = 4,
    // and the total is 5.
    if (c == 'a') return 1 + complete_type_length(sig, pos + 1, true);
    if (c == '(') {
        std::size_t at = pos + 1;
        while (at < sig.size() && sig[at] != ')') at += complete_type_length(sig, at, false);
        // Rejects both an unclosed struct and an empty "()".
        if (at >= sig.size() || at == pos + 1) fail();
        return at + 1 - pos;
    }
    // after_array is true only directly after 'a', so "{sv}" alone and "({sv})" both fail.
    if (c == '{' && after_array) {
        if (pos + 1 >= sig.size() || kBasicTypes.find(sig[pos + 1]) == std::string_view::npos) {
            fail();
        }
        const std::size_t value_at = pos + 2;
        const std::size_t end = value_at + complete_type_length(sig, value_at, false);
        // Exactly one value type is allowed: in "a{sss}" the character after the value is 's', not
        // '}', so it fails.
        if (end >= sig.size() || sig[end] != '}') fail();
        return end + 1 - pos;
    }
    fail();
    // Never reached, because fail throws; this line only satisfies the return type.
    return 0;
}

[[noreturn]] void wrong_kind(const std::string& signature, const char* wanted) {
    throw std::logic_error("value of type " + signature + " read as " + wanted);
}

}  // namespace

// Every value comes from a factory, which sets the signature and the content together.
Value::Value(std::string signature, Scalar scalar, std::vector<Value> items)
    : signature_(std::move(signature)), scalar_(std::move(scalar)), items_(std::move(items)) {}

// Unsigned codes store uint64_t and signed codes store int64_t, which is what as_unsigned and
// as_signed read back; the declared width is kept only in the signature.
Value Value::y(std::uint8_t v) {
    return Value("y", std::uint64_t{v});
}
Value Value::b(bool v) {
    return Value("b", v);
}
Value Value::n(std::int16_t v) {
    return Value("n", std::int64_t{v});
}
Value Value::q(std::uint16_t v) {
    return Value("q", std::uint64_t{v});
}
Value Value::i(std::int32_t v) {
    return Value("i", std::int64_t{v});
}
Value Value::u(std::uint32_t v) {
    return Value("u", std::uint64_t{v});
}
Value Value::x(std::int64_t v) {
    return Value("x", v);
}
Value Value::t(std::uint64_t v) {
    return Value("t", v);
}
Value Value::d(double v) {
    return Value("d", v);
}
Value Value::s(std::string v) {
    return Value("s", std::move(v));
}
Value Value::o(std::string v) {
    return Value("o", std::move(v));
}
Value Value::g(std::string v) {
    return Value("g", std::move(v));
}

// The content is the variant's single item, and the signature stays "v" whatever the content's
// type.
Value Value::v(Value content) {
    return Value("v", std::monostate{}, {std::move(content)});
}

// The signature is derived from the fields: Value::s and Value::u give "(su)".
Value Value::structure(std::vector<Value> fields) {
    std::string sig = "(";
    for (const auto& f : fields) sig += f.signature();
    sig += ")";
    return Value(std::move(sig), std::monostate{}, std::move(fields));
}

// Every element must match element_signature exactly, so an empty array still carries its type,
// e.g. array("s", {}) has signature "as".
Value Value::array(std::string element_signature, std::vector<Value> elements) {
    for (const auto& e : elements) {
        if (e.signature() != element_signature) {
            throw std::invalid_argument("array of " + element_signature + " given an element of " +
                                        e.signature());
        }
    }
    return Value("a" + element_signature, std::monostate{}, std::move(elements));
}

// The signature wraps both types: an s key with a v value gives "{sv}".
Value Value::dict_entry(Value key, Value value) {
    std::string sig = "{" + key.signature() + value.signature() + "}";
    return Value(std::move(sig), std::monostate{}, {std::move(key), std::move(value)});
}

Value Value::strings(const std::vector<std::string>& items) {
    std::vector<Value> elements;
    for (const auto& item : items) elements.push_back(s(item));
    return array("s", std::move(elements));
}

Value Value::vardict(std::vector<std::pair<std::string, Value>> entries) {
    std::vector<Value> elements;
    // Keys are appended in the given order with no merging, and each value is wrapped in a
    // variant.
    for (auto& [key, value] : entries) elements.push_back(dict_entry(s(key), v(std::move(value))));
    return array("{sv}", std::move(elements));
}

Value Value::sv(std::string key, Value value) {
    return structure({s(std::move(key)), v(std::move(value))});
}

const std::string& Value::as_string() const {
    if (const auto* text = std::get_if<std::string>(&scalar_)) return *text;
    // wrong_kind never returns, so no return statement follows it.
    wrong_kind(signature_, "string");
}

std::uint64_t Value::as_unsigned() const {
    if (const auto* number = std::get_if<std::uint64_t>(&scalar_)) return *number;
    wrong_kind(signature_, "unsigned number");
}

std::int64_t Value::as_signed() const {
    if (const auto* number = std::get_if<std::int64_t>(&scalar_)) return *number;
    wrong_kind(signature_, "signed number");
}

bool Value::as_bool() const {
    if (const auto* flag = std::get_if<bool>(&scalar_)) return *flag;
    wrong_kind(signature_, "boolean");
}

double Value::as_double() const {
    if (const auto* number = std::get_if<double>(&scalar_)) return *number;
    wrong_kind(signature_, "double");
}

const Value& Value::variant_content() const {
    // The check goes by type code; a variant built by v() always holds exactly one item, so
    // front() has an element to return.
    if (type() != 'v') wrong_kind(signature_, "variant");
    return items_.front();
}

std::map<std::string, Value> Value::as_vardict() const {
    if (signature_ != "a{sv}") wrong_kind(signature_, "a{sv}");
    std::map<std::string, Value> map;
    for (const auto& entry : items_) {
        // Each item is a dict entry: item 0 is the key string and item 1 is the variant, whose
        // content is stored.
        map.insert_or_assign(entry.items()[0].as_string(), entry.items()[1].variant_content());
    }
    return map;
}

std::vector<std::string> split_signature(std::string_view signature) {
    std::vector<std::string> types;
    std::size_t pos = 0;
    while (pos < signature.size()) {
        // At the top level a bare dict entry throws; "sa{sv}i" advances by 1, then 5, then 1.
        const std::size_t length = complete_type_length(signature, pos, false);
        types.emplace_back(signature.substr(pos, length));
        pos += length;
    }
    return types;
}

}  // namespace pellarin::test
