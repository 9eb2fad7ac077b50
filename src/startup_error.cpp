// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "startup_error.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "os/stack_frames.hpp"

namespace pellarin {

namespace {

// Writes one cause, whose first line already follows its prefix; every further line of a
// multi-line message is indented to line up under the first.
void append_cause(std::string& out, std::string_view cause, std::string_view continuation) {
    // Example: cause "a\nb" with continuation "    " appends "a\n    b\n"; a trailing '\n' in the
    // cause leaves a final line holding only the indent.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = cause.find('\n', start);
        // At the last line `end` is npos, and substr then takes the rest of the cause.
        out.append(cause.substr(start, end - start));
        out.push_back('\n');
        if (end == std::string_view::npos) return;
        start = end + 1;
        out.append(continuation);
    }
}

}  // namespace

StartupError::StartupError(std::string context, std::vector<std::string> causes)
    : context_(std::move(context)), causes_(std::move(causes)) {
    // Captured while the error is being built, so the frames are those of the step that threw.
    if (backtrace_requested()) backtrace_ = capture_backtrace();
}

std::string render_failure_report(std::string_view context, const std::vector<std::string>& causes,
                                  std::string_view backtrace) {
    std::string out = "Error: ";
    out.append(context);
    out.push_back('\n');

    // With no causes the "Caused by" section is left out altogether.
    if (!causes.empty()) {
        out.append("\nCaused by:\n");
        if (causes.size() == 1) {
            out.append("    ");
            append_cause(out, causes.front(), "    ");
        } else {
            for (std::size_t i = 0; i < causes.size(); ++i) {
                char number[32];
                // Index 0 becomes "    0: ", seven characters, which is why continuation lines get
                // seven spaces.
                std::snprintf(number, sizeof number, "%5zu: ", i);
                out.append(number);
                append_cause(out, causes[i], "       ");
            }
        }
    }

    if (!backtrace.empty()) {
        out.append("\nStack backtrace:\n");
        out.append(backtrace);
        // `out` is never empty here, so back() is valid; the added line feed keeps the report
        // ending in one even when the frames text lacks it.
        if (out.back() != '\n') out.push_back('\n');
    }
    return out;
}

bool backtrace_requested() {
    const char* value = std::getenv("PELLARIN_BACKTRACE");
    // Unset, empty and "0" all leave backtraces off; any other value, such as "1", turns them on.
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

std::string capture_backtrace() {
    const std::vector<std::string> frames = os::stack_frames();
    // An empty walk still yields a text, so a report that asked for a backtrace says why none is
    // shown.
    if (frames.empty()) return kBacktraceUnavailable;
    std::string out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        char number[32];
        // Frame 3 becomes "   3: ", numbered from 0 with the innermost frame first.
        std::snprintf(number, sizeof number, "%4zu: ", i);
        out.append(number);
        out.append(frames[i]);
        out.push_back('\n');
    }
    return out;
}

}  // namespace pellarin
