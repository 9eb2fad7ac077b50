// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "log/filter.hpp"

namespace pellarin::log {

// GoogleTest calls this PrintTo when an expectation on a Level fails, printing its number; it
// lives in the log namespace so argument-dependent lookup finds it.
void PrintTo(Level level, std::ostream* os) {
    *os << "Level(" << static_cast<int>(level) << ")";
}

namespace {

constexpr std::string_view kService = "xdg_desktop_portal_pellarin";
constexpr std::string_view kNotification = "xdg_desktop_portal_pellarin::notification";

// One expected answer: whether an event with this target and level is written.
struct Verdict {
    std::string_view target;
    Level level;
    bool written;
};

// A filter string, the max_level it must report and the verdicts it must give.
struct FilterCase {
    std::string_view value;
    Level max_level;
    std::vector<Verdict> verdicts;
};

// max_level is checked apart from the verdicts; for example "dbus=trace,info,dbus=off" must report
// Info, so a directive replaced by a later equal target does not raise it.
void expect_verdicts(const Filter& filter, const FilterCase& c) {
    EXPECT_EQ(filter.max_level(), c.max_level) << "filter \"" << c.value << "\"";
    for (const Verdict& v : c.verdicts)
        EXPECT_EQ(filter.enabled(v.target, v.level), v.written)
            << "filter \"" << c.value << "\", target " << v.target << ", level "
            << static_cast<int>(v.level);
}

// Worked case for the mixed value: a dbus event matches no target, so the bare warn decides; a
// service event matches only the =off target; "...notification::x" matches both targets and the
// longer one, trace, wins; "xdg_desktop" is shorter than every target and there is no bare level,
// so nothing is written.
TEST(LogFilter, DecidesByLongestMatchingTargetThenBareLevel) {
    const std::vector<FilterCase> cases = {
        {"info",
         Level::Info,
         {{kService, Level::Info, true},
          {kService, Level::Error, true},
          {kService, Level::Debug, false},
          {"dbus", Level::Warn, true},
          {"dbus", Level::Debug, false}}},
        {"warn", Level::Warn, {{kService, Level::Info, false}, {kNotification, Level::Warn, true}}},
        {"off", Level::Off, {{kService, Level::Error, false}}},
        {"trace", Level::Trace, {{"dbus", Level::Trace, true}}},
        // Only the notification target; neither the service's other lines nor the libraries'.
        {"xdg_desktop_portal_pellarin::notification=info",
         Level::Info,
         {{kNotification, Level::Info, true},
          {kNotification, Level::Debug, false},
          {kService, Level::Info, false},
          {"dbus", Level::Error, false}}},
        // A target enables events whose target begins with its text, module path or not.
        {"xdg_desktop_portal_pellarin=debug",
         Level::Debug,
         {{kService, Level::Debug, true},
          {kNotification, Level::Debug, true},
          {"xdg_desktop_portal_pellarin_extra", Level::Debug, true},
          {"xdg_desktop", Level::Error, false},
          {"dbus", Level::Error, false}}},
        {"warn,xdg_desktop_portal_pellarin=off,xdg_desktop_portal_pellarin::notification=trace",
         Level::Trace,
         {{"dbus", Level::Warn, true},
          {"dbus", Level::Info, false},
          {kService, Level::Error, false},
          {kNotification, Level::Trace, true},
          {"xdg_desktop_portal_pellarin::notification::x", Level::Trace, true}}},
        // The longer target decides whatever the order of the directives.
        {"xdg_desktop_portal_pellarin::notification=error,xdg_desktop_portal_pellarin=trace",
         Level::Trace,
         {{kNotification, Level::Warn, false}, {kService, Level::Trace, true}}},
        // A targeted directive overrides the bare level even when it is less verbose.
        {"debug,dbus=error",
         Level::Debug,
         {{"dbus", Level::Warn, false}, {kService, Level::Debug, true}}},
        // A bare target enables every level.
        {"dbus",
         Level::Trace,
         {{"dbus", Level::Trace, true},
          {"dbus::io", Level::Trace, true},
          {kService, Level::Error, false}}},
        // The later of two equal targets wins.
        {"dbus=info,dbus=debug", Level::Debug, {{"dbus", Level::Debug, true}}},
        {"debug,warn", Level::Warn, {{"dbus", Level::Info, false}, {"dbus", Level::Warn, true}}},
        {"dbus=trace,info,dbus=off",
         Level::Info,
         {{"dbus", Level::Error, false}, {"dbus2", Level::Error, false}, {"x", Level::Info, true}}},
        // Span directives never enable an event: no span is ever open here.
        {"dbus[call]=trace", Level::Off, {{"dbus", Level::Error, false}}},
        {"info,dbus[call{serial=7}]=trace",
         Level::Info,
         {{"dbus", Level::Debug, false}, {"dbus", Level::Info, true}}},
        // Empty pieces are ignored; nothing but empty pieces enables nothing.
        {",,info,,", Level::Info, {{"dbus", Level::Info, true}}},
        {",", Level::Off, {{kService, Level::Error, false}}},
        {"", Level::Off, {{kService, Level::Error, false}, {"", Level::Error, false}}},
    };
    for (const FilterCase& c : cases) {
        // ASSERT stops the loop at the first value that fails to parse, since dereferencing an
        // empty optional would be invalid.
        const auto filter = parse_filter(c.value);
        ASSERT_TRUE(filter.has_value()) << "filter \"" << c.value << "\"";
        expect_verdicts(*filter, c);
    }
}

// Words match in any letter case, and the digits 0 to 5 run from off to trace; each word is also
// checked as a whole filter and after a target.
TEST(LogFilter, LevelsAreCaseInsensitiveWordsOrDigits) {
    const std::vector<std::pair<std::string_view, Level>> cases = {
        {"off", Level::Off},     {"OFF", Level::Off},     {"0", Level::Off},
        {"error", Level::Error}, {"Error", Level::Error}, {"1", Level::Error},
        {"WARN", Level::Warn},   {"2", Level::Warn},      {"iNfO", Level::Info},
        {"3", Level::Info},      {"Debug", Level::Debug}, {"4", Level::Debug},
        {"TRACE", Level::Trace}, {"5", Level::Trace},
    };
    for (const auto& [word, level] : cases) {
        EXPECT_EQ(parse_level(word), level) << word;
        const auto bare = parse_filter(word);
        ASSERT_TRUE(bare.has_value()) << word;
        EXPECT_EQ(bare->max_level(), level) << word;
        const auto targeted = parse_filter("dbus=" + std::string(word));
        ASSERT_TRUE(targeted.has_value()) << word;
        EXPECT_EQ(targeted->max_level(), level) << word;
    }
    // Rejected: a digit out of range, a leading zero, a sign, other spellings, empty text and any
    // space around the word.
    for (std::string_view word : {"6", "05", "-1", "warning", "information", "", " info", "info "})
        EXPECT_FALSE(parse_level(word).has_value()) << "\"" << word << "\"";
}

// Accepted forms include a bare target, span selectors with and without field lists, a target
// containing '-', '.', ':' and digits, a selector without a target, and non-ASCII letters.
TEST(LogFilter, AcceptsEveryDirectiveForm) {
    for (std::string_view value : {
             "info",
             "dbus",
             "dbus=debug",
             "a::b-c.d=2",
             "dbus[]=info",
             "dbus[call]",
             "dbus[call]=debug",
             "dbus[{serial}]=debug",
             "dbus[call{serial=7}]=trace",
             "dbus[call{serial=7,path=/x}]=trace",
             "[call]=info",
             "info,dbus[call{a=1,b=2}]=trace,notification=warn",
             "ünïcode=info",
         })
        EXPECT_TRUE(parse_filter(value).has_value()) << value;
}

// One bad piece rejects the whole value; empty sides of '=', a second '=', spaces, tabs,
// unbalanced or misplaced brackets and braces, and empty field names or values are all malformed.
TEST(LogFilter, RejectsTheWholeValueWhenOnePieceIsMalformed) {
    for (std::string_view value : {
             "info,foo=bogus", "foo=",           "=info",          "=",
             "foo=info=debug", "foo bar=info",   " info",          "info ",
             "foo=6",          "dbus[call",      "dbus]=info",     "dbus[call]x=info",
             "dbus[call{}]",   "dbus[call{a=}]", "dbus[call{=1}]", "dbus[call{a,,b}]",
             "dbus[call{a=1]", "dbus[a[b]]",     "dbus{a}=info",   "a\tb",
         })
        EXPECT_FALSE(parse_filter(value).has_value()) << value;
}

// The info default: info and warn pass, while debug does not.
void expect_default_info(const Filter& filter, std::string_view why) {
    EXPECT_EQ(filter.max_level(), Level::Info) << why;
    EXPECT_TRUE(filter.enabled(kService, Level::Info)) << why;
    EXPECT_TRUE(filter.enabled("dbus", Level::Warn)) << why;
    EXPECT_FALSE(filter.enabled(kNotification, Level::Debug)) << why;
}

// A bad level word, a broken span selector or invalid UTF-8 all give the info default and report
// nothing; the empty string instead parses into a filter with no directives that writes nothing.
TEST(LogFilter, EnvironmentValueFallsBackToInfoSilently) {
    expect_default_info(filter_from_env_value(nullptr), "unset");
    expect_default_info(filter_from_env_value("info,foo=bogus"), "bad level word");
    expect_default_info(filter_from_env_value("debug,x[y"), "bad span selector");
    expect_default_info(filter_from_env_value("debug,\xff"), "not UTF-8");
    expect_default_info(filter_from_env_value("d\xc3\x28=debug"), "not UTF-8 inside a target");

    const Filter empty = filter_from_env_value("");
    EXPECT_EQ(empty.max_level(), Level::Off);
    EXPECT_TRUE(empty.directives().empty());
    EXPECT_FALSE(empty.enabled(kService, Level::Error));

    const Filter debug = filter_from_env_value("debug");
    EXPECT_EQ(debug.max_level(), Level::Debug);
    EXPECT_TRUE(debug.enabled("dbus", Level::Debug));
    EXPECT_FALSE(debug.enabled("dbus", Level::Trace));
}

}  // namespace
}  // namespace pellarin::log
