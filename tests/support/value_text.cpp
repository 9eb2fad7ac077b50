// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include <charconv>
#include <cstdio>

#include "support/bus_value.hpp"

namespace pellarin::test {
namespace {

// std::to_chars without a precision yields the shortest text that reads back as the same double,
// e.g. 0.1 gives "0.1"; 64 bytes is ample.
std::string number_text(double number) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

// Items are joined by a bare comma with no spaces; an empty list gives just the two brackets, e.g.
// "()".
void append_joined(std::string& out, const std::vector<Value>& values, char open, char close) {
    out += open;
    for (std::size_t at = 0; at < values.size(); ++at) {
        if (at > 0) out += ',';
        out += value_text(values[at]);
    }
    out += close;
}

}  // namespace

// Bytes of 0x80 and above are kept raw, so UTF-8 stays readable; other control bytes become \x
// plus two hex digits, e.g. byte 1 gives "\x01", and the 5-byte buffer holds those four characters
// plus the terminator.
std::string c_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escape[5];
                    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Variants print their inner signature first, e.g. an int32 5 inside a variant gives "i:5"; a dict
// entry prints key:value, and the types handled by the switch return early.
std::string value_text(const Value& value) {
    switch (value.type()) {
        case 's':
        case 'o':
        case 'g':
            return c_quoted(value.as_string());
        case 'y':
        case 'q':
        case 'u':
        case 't':
            return std::to_string(value.as_unsigned());
        case 'n':
        case 'i':
        case 'x':
            return std::to_string(value.as_signed());
        case 'b':
            return value.as_bool() ? "true" : "false";
        case 'd':
            return number_text(value.as_double());
        case 'v': {
            const Value& content = value.variant_content();
            return content.signature() + ":" + value_text(content);
        }
        case '{':
            return value_text(value.items()[0]) + ":" + value_text(value.items()[1]);
        default:
            break;
    }
    // Only containers reach here: structs use parentheses, arrays of dict entries use braces, e.g.
    // {"a":1}, and all other arrays use square brackets.
    std::string out;
    if (value.type() == '(') {
        append_joined(out, value.items(), '(', ')');
    } else if (value.signature().starts_with("a{")) {
        append_joined(out, value.items(), '{', '}');
    } else {
        append_joined(out, value.items(), '[', ']');
    }
    return out;
}

// The top-level body is shown like a struct, e.g. ("x",3).
std::string body_text(const std::vector<Value>& body) {
    std::string out;
    append_joined(out, body, '(', ')');
    return out;
}

}  // namespace pellarin::test
