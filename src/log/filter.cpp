// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "text/utf8.hpp"

namespace pellarin::log {

namespace {

// Only the ASCII letters A to Z are folded, so any other byte, including each byte of a non-ASCII
// character, must match exactly; texts of different lengths never compare equal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

// Characters that structure a directive, plus whitespace and controls, cannot be part of a
// name; anything else (module paths, dashes, dots, non-ASCII) can.
bool is_name_char(char c) {
    // Through unsigned char, bytes of multi-byte UTF-8 characters (0x80 and up) rank above 0x20
    // and count as name characters; as a signed char they would be negative and rejected.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20U || byte == 0x7FU) return false;
    return std::string_view("=[]{},").find(c) == std::string_view::npos;
}

// Empty text is no name, which is how "=debug" and "[{=v}]" are refused.
bool is_name(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_name_char);
}

// Field conditions inside braces: "name" or "name=value", separated by commas.
bool is_field_condition_list(std::string_view list) {
    // Each pass takes the text up to the next comma, so a doubled or trailing comma leaves an
    // empty condition whose name fails: "f=v,g" passes, "f=v," does not. A value may not hold '=',
    // since '=' is not a name character: "f=a=b" fails.
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view condition = list.substr(0, comma);
        const std::size_t equals = condition.find('=');
        if (!is_name(condition.substr(0, equals))) return false;
        if (equals != std::string_view::npos && !is_name(condition.substr(equals + 1)))
            return false;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// "[name]", "[{conditions}]", "[name{conditions}]" or "[]" (any span).
bool is_span_selector(std::string_view selector) {
    // "[]" leaves an empty inside, hence an empty name and no brace, and passes as "any span".
    if (selector.size() < 2 || selector.front() != '[' || selector.back() != ']') return false;
    selector = selector.substr(1, selector.size() - 2);
    const std::size_t brace = selector.find('{');
    const std::string_view name = selector.substr(0, brace);
    if (!name.empty() && !is_name(name)) return false;
    if (brace == std::string_view::npos) return true;
    // The conditions keep their '{' and must end with '}' as the last character, so "[s{f}x]"
    // fails; "[s{}]" fails too, its one condition being empty.
    const std::string_view conditions = selector.substr(brace);
    if (conditions.size() < 2 || conditions.back() != '}') return false;
    return is_field_condition_list(conditions.substr(1, conditions.size() - 2));
}

std::optional<Directive> parse_directive(std::string_view piece) {
    // A piece that is a level word by itself is read as a bare level with an empty target, which
    // every target starts with; a target named like a level cannot be written without "=level".
    if (const auto level = parse_level(piece)) return Directive{"", *level, false};

    // The level follows the last "=" that is outside the span selector's brackets.
    const std::size_t selector_end = piece.rfind(']');
    const std::size_t equals =
        piece.find('=', selector_end == std::string_view::npos ? 0 : selector_end);
    // Without "=level" a targeted directive enables every level.
    Level level = Level::Trace;
    if (equals != std::string_view::npos) {
        const auto parsed = parse_level(piece.substr(equals + 1));
        if (!parsed) return std::nullopt;
        level = *parsed;
        piece = piece.substr(0, equals);
    }

    const std::size_t bracket = piece.find('[');
    const std::string_view target = piece.substr(0, bracket);
    if (!target.empty() && !is_name(target)) return std::nullopt;
    if (bracket == std::string_view::npos) {
        // With brackets an empty target is allowed ("[s]=debug"); without them "=debug" has
        // nothing to select and fails.
        if (target.empty()) return std::nullopt;
        return Directive{std::string(target), level, false};
    }
    if (!is_span_selector(piece.substr(bracket))) return std::nullopt;
    return Directive{std::string(target), level, true};
}

}  // namespace

std::optional<Level> parse_level(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, Level>, 6> kNames{{
        {"off", Level::Off},
        {"error", Level::Error},
        {"warn", Level::Warn},
        {"info", Level::Info},
        {"debug", Level::Debug},
        {"trace", Level::Trace},
    }};
    // A digit maps by value because Level's enumerators run 0 to 5 in this order; "6" or "05" go
    // on to the word table and fail there.
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '5')
        return static_cast<Level>(word[0] - '0');
    for (const auto& [name, level] : kNames)
        if (equals_ignoring_case(word, name)) return level;
    return std::nullopt;
}

bool Filter::enabled(std::string_view target, Level level) const {
    // Off is refused first, since Off <= any directive level would otherwise pass.
    if (level == Level::Off) return false;
    const Directive* deciding = nullptr;
    for (const Directive& directive : directives_) {
        // The match is a plain prefix, so target "my" also matches "mystery". After parse_filter
        // no two plain directives share a target, and two different targets of the same length
        // cannot both prefix one target, so the order of directives never changes the result.
        if (directive.inside_spans_only || !target.starts_with(directive.target)) continue;
        if (deciding == nullptr || directive.target.size() > deciding->target.size())
            deciding = &directive;
    }
    // With "info" and "my=debug": ("my::x", Debug) is decided by "my" and enabled; ("other",
    // Debug) falls to the bare "info" and is not.
    return deciding != nullptr && level <= deciding->level;
}

Level Filter::max_level() const {
    Level most = Level::Off;
    for (const Directive& directive : directives_)
        if (!directive.inside_spans_only) most = std::max(most, directive.level);
    return most;
}

std::optional<Filter> parse_filter(std::string_view value) {
    std::vector<Directive> directives;
    // Commas inside a span selector separate field conditions, not directives.
    int bracket_depth = 0;
    std::size_t start = 0;
    // The loop runs one step past the end with a comma put in its place, so the last piece is
    // parsed too, and flushed even when a '[' was never closed.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        const char c = i < value.size() ? value[i] : ',';
        if (c == '[') {
            ++bracket_depth;
        } else if (c == ']') {
            --bracket_depth;
        } else if (c == ',' && (bracket_depth <= 0 || i == value.size())) {
            const std::string_view piece = value.substr(start, i - start);
            start = i + 1;
            bracket_depth = 0;
            // Leading, trailing or doubled commas give empty pieces that are skipped.
            if (piece.empty()) continue;
            auto directive = parse_directive(piece);
            if (!directive) return std::nullopt;
            // A later directive for the same target replaces the earlier one.
            const auto same = std::ranges::find_if(directives, [&](const Directive& d) {
                return d.target == directive->target &&
                       d.inside_spans_only == directive->inside_spans_only;
            });
            if (same != directives.end()) directives.erase(same);
            directives.push_back(std::move(*directive));
        }
    }
    return Filter(std::move(directives));
}

Filter filter_from_env_value(const char* value_or_null) {
    static constexpr std::string_view kDefault = "info";
    if (value_or_null != nullptr) {
        const std::string_view value(value_or_null);
        // Invalid UTF-8 is never parsed and falls back to the default; an empty string parses to
        // no directives and so does not fall back.
        if (text::is_valid_utf8(value)) {
            if (auto filter = parse_filter(value)) return std::move(*filter);
        }
    }
    return *parse_filter(kDefault);
}

}  // namespace pellarin::log
