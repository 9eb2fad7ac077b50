// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The words every part of the log shares: a level, a field and how it is written, an event.
// The filter and the formatter include this, never log.hpp, so the facility's includes run one
// way: front (log.hpp) -> parts -> this.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pellarin::log {

// Ordered from least to most verbose, so "enabled" is `level <= max`.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// How a field's value is written (see the line form in format.hpp).
enum class Rendering : std::uint8_t {
    Plain,       // characters as they are; invisible characters escaped, without quotes
    Quoted,      // "text" with \" \\ \n \r \t \0 and \u{hex} escapes
    QuotedList,  // ["a", "b"]
    Unsigned,    // decimal number
};

struct Field {
    std::string_view name;
    Rendering rendering;
    std::string_view text{};
    std::span<const std::string_view> list{};
    std::uint64_t number = 0;
};

inline Field plain(std::string_view name, std::string_view value) {
    return {name, Rendering::Plain, value};
}
inline Field quoted(std::string_view name, std::string_view value) {
    return {name, Rendering::Quoted, value};
}
inline Field quoted_list(std::string_view name, std::span<const std::string_view> values) {
    return {name, Rendering::QuotedList, {}, values};
}
inline Field number(std::string_view name, std::uint64_t value) {
    return {name, Rendering::Unsigned, {}, {}, value};
}

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

}  // namespace pellarin::log
