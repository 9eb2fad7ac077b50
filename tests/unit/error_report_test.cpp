// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "os/stack_frames.hpp"
#include "startup_error.hpp"

namespace pellarin {
namespace {

// One row of the parameterised table: `name` becomes the suffix of the generated test name through
// the lambda at the end of the instantiation, so each name must be unique and usable as a gtest
// identifier. `expected` is the whole report, compared byte for byte.
struct ReportCase {
    const char* name;
    std::string context;
    std::vector<std::string> causes;
    std::string backtrace;
    std::string expected;
};

// Empty fixture that exists only so TEST_P can pull a `ReportCase` through GetParam().
class FailureReport : public testing::TestWithParam<ReportCase> {};

// Passes context, causes and backtrace straight to `render_failure_report` and checks the full
// text, so any change of spacing, heading or line feed fails here.
TEST_P(FailureReport, RendersExactly) {
    const ReportCase& c = GetParam();
    EXPECT_EQ(render_failure_report(c.context, c.causes, c.backtrace), c.expected);
}

// The rows pin the layout. A single cause is unnumbered and indented four. Two or more causes are
// numbered from 0, with the number right-aligned so that "    0: " and "   10: " both end in
// column seven. Continuation lines of a numbered cause are indented seven to sit under the text.
// An empty cause list drops the "Caused by:" block entirely. A backtrace follows after a blank
// line and "Stack backtrace:", and gets a final line feed if it lacks one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReport,
    testing::Values(ReportCase{"NameTaken",
                               "claim bus name + start serving",
                               {"name already taken on the bus"},
                               "",
                               "Error: claim bus name + start serving\n"
                               "\n"
                               "Caused by:\n"
                               "    name already taken on the bus\n"},
                    ReportCase{"NoCauses", "open session bus", {}, "", "Error: open session bus\n"},
                    ReportCase{"TwoCausesNumberedFromZero",
                               "claim bus name + start serving",
                               {"I/O error", "No such file or directory (os error 2)"},
                               "",
                               "Error: claim bus name + start serving\n"
                               "\n"
                               "Caused by:\n"
                               "    0: I/O error\n"
                               "    1: No such file or directory (os error 2)\n"},
                    ReportCase{"NumbersRightAlignedInFiveColumns",
                               "x",
                               {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
                               "",
                               "Error: x\n\nCaused by:\n"
                               "    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n"
                               "    5: c5\n    6: c6\n    7: c7\n    8: c8\n    9: c9\n"
                               "   10: c10\n"},
                    ReportCase{"MultiLineSingleCauseIndentedFour",
                               "open session bus",
                               {"first line\nsecond line\nthird line"},
                               "",
                               "Error: open session bus\n\nCaused by:\n"
                               "    first line\n"
                               "    second line\n"
                               "    third line\n"},
                    ReportCase{"MultiLineNumberedCauseIndentedSeven",
                               "open session bus",
                               {"outer\ncontinued", "inner"},
                               "",
                               "Error: open session bus\n\nCaused by:\n"
                               "    0: outer\n"
                               "       continued\n"
                               "    1: inner\n"},
                    ReportCase{"BacktraceAfterCauses",
                               "wait for shutdown signal",
                               {"Operation not permitted"},
                               "   0: frame a\n   1: frame b\n",
                               "Error: wait for shutdown signal\n\nCaused by:\n"
                               "    Operation not permitted\n"
                               "\nStack backtrace:\n"
                               "   0: frame a\n   1: frame b\n"},
                    ReportCase{"BacktraceWithoutFinalLineFeedGetsOne",
                               "x",
                               {},
                               "   0: frame",
                               "Error: x\n\nStack backtrace:\n   0: frame\n"}),
    [](const testing::TestParamInfo<ReportCase>& param_info) { return param_info.param.name; });

// Sets PELLARIN_BACKTRACE (or unsets it for nullopt) and restores the old value on exit.
class BacktraceSwitch {
public:
    // Saves the current value before changing it. `old_` stays nullopt when the variable was
    // unset, so the destructor unsets it again rather than setting it to the empty string, which
    // the table below treats as a different case.
    explicit BacktraceSwitch(std::optional<std::string> value) {
        // The pointer from getenv is copied into a std::string at once, because the setenv or
        // unsetenv that follows may invalidate it.
        if (const char* old = getenv("PELLARIN_BACKTRACE")) old_ = old;
        if (value)
            setenv("PELLARIN_BACKTRACE", value->c_str(), 1);
        else
            unsetenv("PELLARIN_BACKTRACE");
    }
    // Runs at scope end even when an EXPECT inside the scope fails, so no case leaves the variable
    // changed for later tests.
    ~BacktraceSwitch() {
        if (old_)
            setenv("PELLARIN_BACKTRACE", old_->c_str(), 1);
        else
            unsetenv("PELLARIN_BACKTRACE");
    }

private:
    std::optional<std::string> old_;
};

// The table pins which values turn backtraces on. Unset, "" and exactly "0" mean off. "00" means
// on, so an implementation that read the value as a number would fail here.
TEST(BacktraceSwitchTest, OnlyNonEmptyValuesOtherThanZeroAskForBacktraces) {
    const struct {
        std::optional<std::string> value;
        bool requested;
    } cases[] = {
        {std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"full", true}, {"00", true},
    };
    // The guard is rebuilt on each iteration, so every case starts from the value the test began
    // with and restores it before the next case.
    for (const auto& c : cases) {
        BacktraceSwitch guard(c.value);
        EXPECT_EQ(backtrace_requested(), c.requested) << "value: " << c.value.value_or("<unset>");
        // The error is built while the guard is in force, so the test expects its stored backtrace
        // to be non-empty exactly when the switch asks for one.
        const StartupError error("open session bus", {"cause"});
        EXPECT_EQ(!error.backtrace().empty(), c.requested)
            << "value: " << c.value.value_or("<unset>");
    }
}

TEST(CaptureBacktrace, OneNumberedFramePerLine) {
    const std::string frames = capture_backtrace();
    // Where the stack cannot be walked, the only accepted output is the fixed placeholder line.
    if (!os::can_walk_stack()) {
        EXPECT_EQ(frames, "backtrace unavailable\n");
        return;
    }
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back(), '\n');

    std::istringstream lines(frames);
    std::string line;
    int expected_number = 0;
    // Matches optional leading spaces, a frame number, ": ", then at least one non-space
    // character.
    const std::regex frame_line(R"( *(\d+): \S.*)");
    while (std::getline(lines, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, frame_line)) << line;
        EXPECT_EQ(std::stoi(match[1]), expected_number) << line;
        // A colon at index 4 means the number is right-aligned in four columns. For example, "
        // 0:" and "  12:" both put ':' at index 4.
        EXPECT_EQ(line.find(':'), 4u) << "frame numbers are right-aligned in four columns";
        ++expected_number;
    }
    // This test's own frame, gtest's and main's at least.
    EXPECT_GE(expected_number, 3);
}

// Backtraces are switched off so that the expected report ends after the causes. what() carries
// only the context, not the causes.
TEST(StartupErrorTest, KeepsContextAndCausesForTheReport) {
    BacktraceSwitch guard(std::nullopt);
    const StartupError error("claim bus name + start serving", {"name already taken on the bus"});
    EXPECT_STREQ(error.what(), "claim bus name + start serving");
    EXPECT_EQ(render_failure_report(error),
              "Error: claim bus name + start serving\n\nCaused by:\n"
              "    name already taken on the bus\n");
}

// The tail after the fixed head must equal error.backtrace() exactly, so the report embeds the
// backtrace captured when the error was made, not one taken at render time.
TEST(StartupErrorTest, ReportEndsWithTheCapturedBacktraceWhenAsked) {
    BacktraceSwitch guard(std::string("1"));
    const StartupError error("open session bus", {"bad address"});
    const std::string report = render_failure_report(error);
    const std::string head =
        "Error: open session bus\n\nCaused by:\n    bad address\n\nStack backtrace:\n";
    ASSERT_EQ(report.substr(0, head.size()), head);
    EXPECT_EQ(report.substr(head.size()), error.backtrace());
}

}  // namespace
}  // namespace pellarin
