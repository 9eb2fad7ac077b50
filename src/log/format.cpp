// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/format.hpp"

#include <array>
#include <charconv>

#include "log/escape.hpp"
#include "log/timestamp.hpp"
#include "text/utf8.hpp"

namespace pellarin::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
// Each holds the faint code, the character and a reset in one piece.
constexpr std::string_view kFaintColonSpace = "\x1b[2m:\x1b[0m ";
constexpr std::string_view kFaintEquals = "\x1b[2m=\x1b[0m";

// The level's five characters and its colour, indexed by Level. Off is never written; it would
// show as ERROR.
struct LevelStyle {
    std::string_view text;
    std::string_view colour;
};
// Indexed by the numeric value of Level, so the order must follow the enum; " WARN" and " INFO"
// are padded to five columns.
constexpr std::array<LevelStyle, 6> kLevelStyles{{
    {"ERROR", "\x1b[31m"},  // Off
    {"ERROR", "\x1b[31m"},
    {" WARN", "\x1b[33m"},
    {" INFO", "\x1b[32m"},
    {"DEBUG", "\x1b[34m"},
    {"TRACE", "\x1b[35m"},
}};

const LevelStyle& style_of(Level level) {
    const auto index = static_cast<std::size_t>(level);
    // A value past Trace, reachable only through a cast, is written as ERROR.
    return index < kLevelStyles.size() ? kLevelStyles[index] : kLevelStyles[1];
}

class LineWriter {
public:
    LineWriter(std::string& out, bool colour) : out_(out), colour_(colour) {}

    // Without colour only the text is appended, so the line carries no escape bytes.
    void styled(std::string_view style, std::string_view text) {
        if (colour_) out_ += style;
        out_ += text;
        if (colour_) out_ += kReset;
    }

    void begin(std::string_view style) {
        if (colour_) out_ += style;
    }

    void end() {
        if (colour_) out_ += kReset;
    }

private:
    std::string& out_;
    bool colour_;
};

void append_value(std::string& out, const Field& field) {
    switch (field.rendering) {
        case Rendering::Plain:
            append_plain(out, field.text);
            break;
        case Rendering::Quoted:
            append_quoted(out, field.text);
            break;
        case Rendering::QuotedList:
            append_quoted_list(out, field.list);
            break;
        case Rendering::Unsigned: {
            // Twenty characters hold the largest 64-bit unsigned value, 18446744073709551615, so
            // to_chars always succeeds here and result.ptr marks the end of the digits.
            std::array<char, 20> digits{};
            const auto result =
                std::to_chars(digits.data(), digits.data() + digits.size(), field.number);
            out.append(digits.data(), result.ptr);
            break;
        }
    }
}

}  // namespace

void format_line(std::string& out, const Event& event, const std::optional<timespec>& when,
                 bool colour) {
    LineWriter line(out, colour);
    // The timestamp is appended straight to out between begin and end, so the faint style wraps
    // all of it.
    line.begin(kFaint);
    append_timestamp(out, when);
    line.end();
    out += ' ';
    const LevelStyle& level = style_of(event.level);
    line.styled(level.colour, level.text);
    out += ' ';
    line.styled(kFaint, event.target);
    // The styled ":" and "=" are constants: one append each instead of three.
    out += colour ? kFaintColonSpace : std::string_view(": ");
    append_plain(out, event.message);
    for (const Field& field : event.fields) {
        // Fields whose names begin with "log." are skipped, together with the space before them.
        if (field.name.starts_with("log.")) continue;
        out += ' ';
        line.styled(kItalic, field.name);
        out += colour ? kFaintEquals : std::string_view("=");
        append_value(out, field);
    }
    out += '\n';
}

bool colour_from_env_value(const char* no_color_or_null) {
    if (no_color_or_null == nullptr) return true;
    const std::string_view value(no_color_or_null);
    // NO_COLOR="" and a value that is not valid UTF-8 both keep colour on.
    return value.empty() || !text::is_valid_utf8(value);
}

}  // namespace pellarin::log
