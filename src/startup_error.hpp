// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Start-up failures: a fixed context text naming the failed step, the chain of causes
// below it, and the failure report that main() writes to standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace pellarin {

class StartupError : public std::exception {
public:
    // `causes` are ordered outermost first. A backtrace is captured here when
    // PELLARIN_BACKTRACE is set to a non-empty value other than "0".
    StartupError(std::string context, std::vector<std::string> causes);

    const char* what() const noexcept override { return context_.c_str(); }
    const std::string& context() const { return context_; }
    const std::vector<std::string>& causes() const { return causes_; }
    const std::string& backtrace() const { return backtrace_; }

private:
    std::string context_;
    std::vector<std::string> causes_;
    std::string backtrace_;
};

// "Error: <context>\n", then "\nCaused by:\n" and the cause lines (one cause: indented four
// spaces; several: numbered, right-aligned in five columns, then ": "; continuation lines of a
// multi-line cause indented seven spaces, four when unnumbered), then "\nStack backtrace:\n"
// and the frames when `backtrace` is non-empty. Always ends with a line feed.
std::string render_failure_report(std::string_view context, const std::vector<std::string>& causes,
                                  std::string_view backtrace);

inline std::string render_failure_report(const StartupError& error) {
    return render_failure_report(error.context(), error.causes(), error.backtrace());
}

// True when PELLARIN_BACKTRACE asks for backtraces.
bool backtrace_requested();

// What a report asked for a backtrace says where the stack cannot be walked.
inline constexpr const char* kBacktraceUnavailable = "backtrace unavailable\n";

// The current stack as text, one numbered frame per line; kBacktraceUnavailable where this
// build or the moment cannot walk it.
std::string capture_backtrace();

}  // namespace pellarin
