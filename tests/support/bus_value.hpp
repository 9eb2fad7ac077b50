// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A D-Bus value of any type the tests send or receive, as a tree: built by hand to send any
// body (including ones a well-behaved peer never would), decoded from any received message, and
// written as one canonical text used by assertions and by the fake daemon's records.
//
// Text form (value_text()):
//   s o g      "..." with C escapes: \" \\ \n \t \r, other bytes below 0x20 and 0x7f as \xHH
//              (always two lowercase hex digits); bytes from 0x80 up pass unchanged (UTF-8)
//   y q u t    decimal             n i x   signed decimal
//   b          true / false        d       shortest round-trip decimal
//   array      [e1,e2]             array of dict entries   {k1:v1,k2:v2}
//   struct     (f1,f2)             variant                 SIG:value, e.g. y:1, (sv):("a",s:"b")
// No spaces anywhere, so a value is one token unless a string holds a space.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellarin::test {

class Value {
public:
    // Basic values, named by their D-Bus type code.
    static Value y(std::uint8_t v);
    static Value b(bool v);
    static Value n(std::int16_t v);
    static Value q(std::uint16_t v);
    static Value i(std::int32_t v);
    static Value u(std::uint32_t v);
    static Value x(std::int64_t v);
    static Value t(std::uint64_t v);
    static Value d(double v);
    static Value s(std::string v);
    static Value o(std::string v);  // object path; not checked here, sd-bus checks on append
    static Value g(std::string v);  // signature; likewise

    // Containers.
    static Value v(Value content);
    static Value structure(std::vector<Value> fields);
    static Value array(std::string element_signature, std::vector<Value> elements);
    static Value dict_entry(Value key, Value value);
    // Shorthands: "as", "a{sv}" (each value wrapped in a variant; entries kept in order, so
    // duplicate keys can be sent) and the portal's "(sv)" pair.
    static Value strings(const std::vector<std::string>& items);
    static Value vardict(std::vector<std::pair<std::string, Value>> entries);
    static Value sv(std::string key, Value value);

    // The complete type of this value, e.g. "s", "a{sv}", "(sv)".
    const std::string& signature() const { return signature_; }
    char type() const { return signature_.front(); }

    // Accessors throw std::logic_error when the value is of another kind.
    const std::string& as_string() const;  // s, o, g
    std::uint64_t as_unsigned() const;     // y, q, u, t
    std::int64_t as_signed() const;        // n, i, x
    bool as_bool() const;
    double as_double() const;
    // Array elements, struct fields, the key and value of a dict entry, a variant's content.
    const std::vector<Value>& items() const { return items_; }
    const Value& variant_content() const;
    // An a{sv} as a map: the last of duplicate keys wins; values are the variants' contents.
    std::map<std::string, Value> as_vardict() const;

    bool operator==(const Value& other) const = default;

private:
    using Scalar =
        std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;
    Value(std::string signature, Scalar scalar, std::vector<Value> items = {});

    std::string signature_;
    Scalar scalar_;
    std::vector<Value> items_;
};

// The canonical text of one value (see above).
std::string value_text(const Value& value);

// A message body as text: the values' texts joined by "," inside "(...)"; "()" when empty.
std::string body_text(const std::vector<Value>& body);

// `text` in double quotes with the escapes described above.
std::string c_quoted(std::string_view text);

// Splits a signature into its complete types ("sa{sv}i" -> "s", "a{sv}", "i").
// Throws std::invalid_argument when it is not a valid signature.
std::vector<std::string> split_signature(std::string_view signature);

}  // namespace pellarin::test
