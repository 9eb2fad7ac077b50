// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/client/name_owner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellarin::bus {
namespace {

// One step of a history: the name changes owner, or an answer from `name` is stamped.
struct Step {
    enum Kind { Change, Answer } kind;
    std::string name;
};

struct HistoryCase {
    std::string title;
    std::vector<Step> steps;
    // Per answer, in order: whether its stamp is still current once every step has run.
    std::vector<bool> current_at_end;
};

void PrintTo(const HistoryCase& row, std::ostream* out) {
    *out << row.title;
}

class OwnerHistoryTest : public testing::TestWithParam<HistoryCase> {};

TEST_P(OwnerHistoryTest, tells_current_answers_from_stale_ones) {
    OwnerHistory history;
    std::vector<OwnerStamp> stamps;
    for (const Step& step : GetParam().steps) {
        if (step.kind == Step::Change)
            history.owner_changed(step.name);
        else
            stamps.push_back(history.stamp(step.name));
    }
    std::vector<bool> current;
    for (OwnerStamp stamp : stamps) current.push_back(history.is_current(stamp));
    EXPECT_EQ(current, GetParam().current_at_end);
}

INSTANTIATE_TEST_SUITE_P(
    NameOwner, OwnerHistoryTest,
    testing::Values(
        HistoryCase{"first_owner_is_taken_from_its_answers",
                    {{Step::Answer, ":1.4"}, {Step::Answer, ":1.4"}},
                    {true, true}},
        HistoryCase{"another_sender_before_any_change_is_not_the_owner",
                    {{Step::Answer, ":1.4"}, {Step::Answer, ":1.9"}},
                    {true, false}},
        HistoryCase{"a_replacement_makes_earlier_answers_stale",
                    {{Step::Answer, ":1.4"}, {Step::Change, ":1.9"}, {Step::Answer, ":1.9"}},
                    {false, true}},
        // The replaced owner answers a call it received before it lost the name.
        HistoryCase{"an_answer_from_a_replaced_owner_is_stale_at_once",
                    {{Step::Change, ":1.9"}, {Step::Answer, ":1.4"}, {Step::Answer, ":1.9"}},
                    {false, true}},
        HistoryCase{"an_owner_that_left_leaves_only_stale_answers",
                    {{Step::Answer, ":1.4"}, {Step::Change, ""}, {Step::Answer, ":1.4"}},
                    {false, false}},
        HistoryCase{"a_returning_owner_starts_afresh",
                    {{Step::Change, ":1.4"},
                     {Step::Answer, ":1.4"},
                     {Step::Change, ""},
                     {Step::Change, ":1.4"},
                     {Step::Answer, ":1.4"}},
                    {false, true}},
        HistoryCase{"an_activated_owner_is_current",
                    {{Step::Change, ":1.7"}, {Step::Answer, ":1.7"}},
                    {true}}),
    [](const testing::TestParamInfo<HistoryCase>& row) { return row.param.title; });

TEST(OwnerHistory, gone_is_never_current) {
    OwnerHistory history;
    EXPECT_FALSE(history.is_current(OwnerHistory::kGone));
    history.stamp(":1.4");
    history.owner_changed(":1.5");
    EXPECT_FALSE(history.is_current(OwnerHistory::kGone));
}

}  // namespace
}  // namespace pellarin::bus
