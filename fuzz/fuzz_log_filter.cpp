// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Fuzzes the log filter: parsing of PELLARIN_LOG values and the decisions of a parsed filter.
//
// Checked for every value that parses, over the service's targets, the bus layer's, and
// targets taken from the value itself:
//   - a target enabled at some level is enabled at every less verbose level;
//   - nothing more verbose than max_level() is ever enabled;
//   - writing the directives back out ("target=level", span directives left out since they
//     enable nothing) and parsing that gives a filter with the same decisions;
//   - filter_from_env_value gives the same decisions, or those of "info" when the value is
//     rejected (unparsable, invalid UTF-8, or cut short by a NUL).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log/filter.hpp"
#include "text/utf8.hpp"

namespace pellarin::fuzz {

namespace {

using log::Filter;
using log::Level;

constexpr std::array kLevels = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
constexpr std::array<std::string_view, 6> kLevelNames = {"off",  "error", "warn",
                                                         "info", "debug", "trace"};

[[noreturn]] void fail(const char* what, std::string_view value) {
    std::fprintf(stderr, "fuzz_log_filter: %s for the value \"%.*s\"\n", what,
                 static_cast<int>(value.size()), value.data());
    std::abort();
}

std::vector<std::string> targets_for(const Filter& filter) {
    std::vector<std::string> targets = {"xdg_desktop_portal_pellarin",
                                        "xdg_desktop_portal_pellarin::notification", "sd_bus", ""};
    for (const log::Directive& d : filter.directives()) {
        if (targets.size() > 16) break;
        targets.push_back(d.target);
        targets.push_back(d.target + "::inner");
        if (!d.target.empty()) targets.push_back(d.target.substr(0, d.target.size() - 1));
    }
    return targets;
}

void check_same_decisions(const Filter& a, const Filter& b, const std::vector<std::string>& targets,
                          const char* what, std::string_view value) {
    for (const std::string& target : targets)
        for (const Level level : kLevels)
            if (a.enabled(target, level) != b.enabled(target, level)) fail(what, value);
}

void check_filter(const Filter& filter, std::string_view value) {
    const std::vector<std::string> targets = targets_for(filter);
    for (const std::string& target : targets) {
        bool more_verbose_enabled = false;
        for (auto level = kLevels.rbegin(); level != kLevels.rend(); ++level) {
            const bool enabled = filter.enabled(target, *level);
            if (more_verbose_enabled && !enabled)
                fail("a level is enabled but a quieter one is not", value);
            if (enabled && *level > filter.max_level()) fail("enabled above max_level()", value);
            more_verbose_enabled = enabled;
        }
    }

    std::string written;
    for (const log::Directive& d : filter.directives()) {
        if (d.inside_spans_only) continue;
        if (!written.empty()) written += ',';
        if (!d.target.empty()) written += d.target + "=";
        written += kLevelNames.at(static_cast<std::size_t>(d.level));
    }
    const auto reparsed = log::parse_filter(written);
    if (!reparsed) fail("the directives written back out do not parse", value);
    check_same_decisions(filter, *reparsed, targets,
                         "the directives written back out decide differently", value);
}

}  // namespace

}  // namespace pellarin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellarin;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto parsed = log::parse_filter(value);
    if (parsed) fuzz::check_filter(*parsed, value);

    // The environment hands over a C string: the value ends at the first NUL.
    const std::string env_value(value.substr(0, value.find('\0')));
    const log::Filter from_env = log::filter_from_env_value(env_value.c_str());
    const auto env_parsed = log::parse_filter(env_value);
    const bool usable = env_parsed.has_value() && text::is_valid_utf8(env_value);
    const log::Filter reference = usable ? *env_parsed : *log::parse_filter("info");
    fuzz::check_same_decisions(from_env, reference, fuzz::targets_for(reference),
                               "filter_from_env_value disagrees with parse_filter", value);
    // An unset variable means "info" too.
    if (size == 0)
        fuzz::check_same_decisions(log::filter_from_env_value(nullptr), *log::parse_filter("info"),
                                   fuzz::targets_for(reference), "unset variable is not \"info\"",
                                   value);
    return 0;
}
