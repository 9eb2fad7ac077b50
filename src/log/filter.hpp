// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The PELLARIN_LOG filter: comma-separated directives that decide which events are written.
//
//   info                     bare level, applies to every target
//   my::target=debug         events whose target begins with "my::target"
//   my::target               every level for that target
//   my::target[span{f=v}]=x  only inside matching spans
//
// Levels are off/error/warn/info/debug/trace in any letter case, or the digits 0 to 5.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/event.hpp"

namespace pellarin::log {

struct Directive {
    std::string target;  // empty for a bare level
    Level level = Level::Trace;
    // Set when the directive carries a span selector. Nothing in this service opens spans,
    // so such a directive never enables an event; it is kept only because it parses.
    bool inside_spans_only = false;
};

class Filter {
public:
    Filter() = default;  // no directives: enables nothing
    explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

    // The directive with the longest matching target decides; a bare
    // level applies when no targeted directive matches; with neither, the event is not written.
    bool enabled(std::string_view target, Level level) const;

    // The most verbose level that any directive can enable.
    Level max_level() const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// nullopt when any piece fails to parse. "" and ",," give a filter without directives. Of two
// directives for the same target, the later one is kept.
std::optional<Filter> parse_filter(std::string_view value);

// The filter for the PELLARIN_LOG value (null when unset). Unset, invalid UTF-8 or
// unparsable values fall back to "info" without a word; the empty string enables nothing.
Filter filter_from_env_value(const char* value_or_null);

std::optional<Level> parse_level(std::string_view word);

}  // namespace pellarin::log
