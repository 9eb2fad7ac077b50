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
constexpr std::string_view kFaintColonSpace = "\x1b[2m:\x1b[0m ";
constexpr std::string_view kFaintEquals = "\x1b[2m=\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
        case Level::Off:
            break;
    }
    return "\x1b[31m";
}

class LineWriter {
public:
    LineWriter(std::string& out, bool colour) : out_(out), colour_(colour) {}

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
            std::array<char, 20> digits{};
            const auto result =
                std::to_chars(digits.data(), digits.data() + digits.size(), field.number);
            out.append(digits.data(), result.ptr);
            break;
        }
    }
}

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
        case Level::Off:
            break;
    }
    return "ERROR";
}

}  // namespace

void format_line(std::string& out, const Event& event, const std::optional<timespec>& when,
                 bool colour) {
    LineWriter line(out, colour);
    line.begin(kFaint);
    append_timestamp(out, when);
    line.end();
    out += ' ';
    line.styled(level_colour(event.level), level_text(event.level));
    out += ' ';
    line.styled(kFaint, event.target);
    // The styled ":" and "=" are constants: one append each instead of three.
    out += colour ? kFaintColonSpace : std::string_view(": ");
    append_plain(out, event.message);
    for (const Field& field : event.fields) {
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
    return value.empty() || !text::is_valid_utf8(value);
}

}  // namespace pellarin::log
