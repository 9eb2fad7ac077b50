// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Reading and writing message bodies. Every function returns a negative errno on failure,
// as sd-bus does; callers turn that into their own error text.
#pragma once

#include <systemd/sd-bus.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/values.hpp"

namespace pellarin::bus {

int append_string(sd_bus_message* m, std::string_view text);
int append_string_array(sd_bus_message* m, const std::vector<std::string>& texts);
// a{sv}; the service only ever writes string and byte values.
int append_variant_dict(sd_bus_message* m, std::span<const VariantEntry> entries);

int read_string(sd_bus_message* m, std::string& out);
// The same without a copy: `out` points into the message and is valid while it lives.
int read_string(sd_bus_message* m, std::string_view& out);
// Reads a{sv}, copying string values and the tag and first string of `(sv)` values that
// hold a string array, and skipping every other value whole.
int read_variant_dict(sd_bus_message* m, VariantDict& out);

// Enters the structures that wrap the plain argument list `plain` in a body whose signature
// is `body` (the two were accepted by the signature rule).
int enter_wrapping_structs(sd_bus_message* m, std::string_view body, std::string_view plain);

// "<error name>: <message>", or "<error name>: no details" when the reply carries no text.
std::string error_description(const sd_bus_error* error);

}  // namespace pellarin::bus
