// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Message bodies generated from fuzzer bytes. The values are kept as a tree, so that what a
// decoder reads back can be compared with what was sent.
//
// Encoding (each item read front to back with ByteReader):
//   body    := header  then the arguments its shape asks for
//   header  := byte h: (h & 3) structures wrap the whole argument list; shape = (h >> 2) & 3:
//              0 random: a count byte (% 6), then that many (type, value) pairs
//              1 AddNotification: values for s, s, a{sv}
//              2 RemoveNotification: values for s, s
//              3 values for s, s, then one (type, value) pair
//   type    := byte t, t % 16 picks y b n q i u x t d s o g v, array, struct, dict;
//              array: element type; struct: byte (% 4 + 1 fields), field types;
//              dict: byte (% 12 picks the basic key type), value type
//   value   := y, b: 1 byte; n, q: 2; i, u: 4; x, t, d: 8 (little-endian);
//              s: length byte and bytes (cut at the first NUL); o: length byte and bytes
//              mapped onto a valid object path; g: a type; v: a type, then a value of it;
//              array, dict: count byte (% 9), then that many elements (dict: key, value);
//              struct: one value per field
// Unix fds ('h') are left out: the message cannot carry them without fd passing.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_reader.hpp"

namespace pellarin::fuzz {

struct Value {
    std::string signature;     // the complete type of this value: "s", "a{sv}", "(iu)"...
    std::string text;          // s, o, g
    std::uint64_t bits = 0;    // the other basic types
    std::vector<Value> items;  // array elements, struct fields, a dict entry's key and value,
                               // a variant's content
};

// The top-level values of a body, wrapping structures included.
using Body = std::vector<Value>;

// Nothing when the input asks for more values or deeper nesting than a message should hold.
std::optional<Body> generate_body(ByteReader& in);

std::string body_signature(const Body& body);

// A negative errno when sd-bus refuses a value (invalid UTF-8, a signature too long...).
int append_body(sd_bus_message* m, const Body& body);

// The argument list inside `levels` wrapping structures; nothing when the body has no such
// structures.
std::optional<Body> unwrap(const Body& body, std::size_t levels);

}  // namespace pellarin::fuzz
