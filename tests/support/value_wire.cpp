// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/value_wire.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pellarin::test {
namespace {

// sd-bus reports failure as a negative errno, which becomes the error code; non-negative results
// are returned because peek and at_end callers use them.
int check(int r, const char* step) {
    if (r < 0) throw std::system_error(-r, std::generic_category(), step);
    return r;
}

// append_basic reads through a pointer to the exact C type for the type code, which is why callers
// cast to the matching width first.
template <typename T>
void append_number(sd_bus_message* m, char type, T number) {
    check(sd_bus_message_append_basic(m, type, &number), "append basic value");
}

// Opens the container, appends each item recursively, then closes it; contents is the signature of
// what goes inside.
void append_container(sd_bus_message* m, char kind, const std::string& contents,
                      const std::vector<Value>& items) {
    check(sd_bus_message_open_container(m, kind, contents.c_str()), "open container");
    append_values(m, items);
    check(sd_bus_message_close_container(m), "close container");
}

template <typename T>
T read_number(sd_bus_message* m, char type) {
    T number{};
    check(sd_bus_message_read_basic(m, type, &number), "read basic value");
    return number;
}

// at_end with 0 looks only at the current container and returns 0 while items remain in it.
std::vector<Value> read_until_end(sd_bus_message* m) {
    std::vector<Value> items;
    while (check(sd_bus_message_at_end(m, 0), "check container end") == 0) {
        items.push_back(read_value(m));
    }
    return items;
}

}  // namespace

// Values are narrowed to the wire width by plain casts, so an out-of-range number is truncated,
// e.g. 300 sent as 'y' arrives as 44; booleans go out as int as sd-bus expects.
void append_value(sd_bus_message* m, const Value& value) {
    const std::string& sig = value.signature();
    switch (value.type()) {
        case 'y':
            return append_number(m, 'y', static_cast<std::uint8_t>(value.as_unsigned()));
        case 'b':
            return append_number(m, 'b', static_cast<int>(value.as_bool()));
        case 'n':
            return append_number(m, 'n', static_cast<std::int16_t>(value.as_signed()));
        case 'q':
            return append_number(m, 'q', static_cast<std::uint16_t>(value.as_unsigned()));
        case 'i':
            return append_number(m, 'i', static_cast<std::int32_t>(value.as_signed()));
        case 'u':
            return append_number(m, 'u', static_cast<std::uint32_t>(value.as_unsigned()));
        case 'x':
            return append_number(m, 'x', value.as_signed());
        case 't':
            return append_number(m, 't', value.as_unsigned());
        case 'd':
            return append_number(m, 'd', value.as_double());
        case 's':
        case 'o':
        case 'g':
            check(sd_bus_message_append_basic(m, value.type(), value.as_string().c_str()),
                  "append string");
            return;
        case 'v':
            // For a variant, items() supplies the contained value, and its own signature is the
            // container's contents.
            return append_container(m, 'v', value.variant_content().signature(), value.items());
        case '(':
            // The outer delimiters are stripped from the signature: "(su)" and "{su}" give "su",
            // and an array "as" gives "s".
            return append_container(m, 'r', sig.substr(1, sig.size() - 2), value.items());
        case '{':
            return append_container(m, 'e', sig.substr(1, sig.size() - 2), value.items());
        case 'a':
            return append_container(m, 'a', sig.substr(1), value.items());
        default:
            throw std::invalid_argument("cannot append a value of type " + sig);
    }
}

void append_values(sd_bus_message* m, const std::vector<Value>& values) {
    for (const auto& value : values) append_value(m, value);
}

// peek_type returns 0 when the current container has no value left, which is reported as
// out_of_range instead of being read.
Value read_value(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    if (check(sd_bus_message_peek_type(m, &type, &contents), "peek type") == 0) {
        throw std::out_of_range("no value left to read");
    }
    switch (type) {
        case 'y':
            return Value::y(read_number<std::uint8_t>(m, type));
        case 'b':
            return Value::b(read_number<int>(m, type) != 0);
        case 'n':
            return Value::n(read_number<std::int16_t>(m, type));
        case 'q':
            return Value::q(read_number<std::uint16_t>(m, type));
        case 'i':
            return Value::i(read_number<std::int32_t>(m, type));
        case 'u':
            return Value::u(read_number<std::uint32_t>(m, type));
        case 'x':
            return Value::x(read_number<std::int64_t>(m, type));
        case 't':
            return Value::t(read_number<std::uint64_t>(m, type));
        case 'd':
            return Value::d(read_number<double>(m, type));
        case 's':
            return Value::s(read_number<const char*>(m, type));
        case 'o':
            return Value::o(read_number<const char*>(m, type));
        case 'g':
            return Value::g(read_number<const char*>(m, type));
        default:
            break;
    }
    // Anything that is neither basic nor one of the four container kinds cannot be turned into a
    // Value.
    if (type != 'a' && type != 'r' && type != 'e' && type != 'v') {
        throw std::invalid_argument(std::string("cannot read a value of type ") + type);
    }
    check(sd_bus_message_enter_container(m, type, contents), "enter container");
    std::vector<Value> items = read_until_end(m);
    // The container must be exited after its items so the read position moves past it for the next
    // sibling.
    check(sd_bus_message_exit_container(m), "exit container");
    switch (type) {
        case 'a':
            return Value::array(contents, std::move(items));
        case 'r':
            return Value::structure(std::move(items));
        case 'e':
            // at() throws out_of_range if a dict entry or variant came back with too few items.
            return Value::dict_entry(std::move(items.at(0)), std::move(items.at(1)));
        default:
            return Value::v(std::move(items.at(0)));
    }
}

// Rewinding with 1 goes back to the start of the whole body, and at_end with 1 tests the whole
// message, not just the current container.
std::vector<Value> read_body(sd_bus_message* m) {
    check(sd_bus_message_rewind(m, 1), "rewind message");
    std::vector<Value> body;
    while (check(sd_bus_message_at_end(m, 1), "check body end") == 0) body.push_back(read_value(m));
    return body;
}

}  // namespace pellarin::test
