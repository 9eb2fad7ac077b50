// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/client/name_owner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellarin::bus {
namespace {

// One step of a history: the bus driver announces an owner, a call goes out to the name, or an
// answer to the latest call arrives from `name`.
struct Step {
    enum Kind { Announce, Send, Answer } kind;
    std::string name;
};

struct HistoryCase {
    std::string title;
    std::vector<Step> steps;
    // Per answer, in order: the owner it is taken to come from ("" for none) and whether that
    // owner still owns the name once every step has run.
    std::vector<std::pair<std::string, bool>> answers;
};

void PrintTo(const HistoryCase& row, std::ostream* out) {
    *out << row.title;
}

class OwnerHistoryTest : public testing::TestWithParam<HistoryCase> {};

TEST_P(OwnerHistoryTest, takes_answers_only_from_owners_the_driver_named) {
    OwnerHistory history;
    OwnerMark sent;
    std::vector<Owner> owners;
    for (const Step& step : GetParam().steps) {
        if (step.kind == Step::Announce)
            history.announce(step.name);
        else if (step.kind == Step::Send)
            sent = history.mark();
        else
            owners.push_back(history.answered_by(step.name, sent));
    }
    std::vector<std::pair<std::string, bool>> answers;
    for (const Owner& owner : owners)
        answers.emplace_back(owner ? *owner : "", history.is_current(owner));
    EXPECT_EQ(answers, GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(
    NameOwner, OwnerHistoryTest,
    testing::Values(
        HistoryCase{"the_owner_named_by_the_driver_answers",
                    {{Step::Announce, ":1.4"}, {Step::Send, ""}, {Step::Answer, ":1.4"}},
                    {{":1.4", true}}},
        // A third peer that forges the answer before the daemon's own: never the owner.
        HistoryCase{"any_other_sender_is_nobody",
                    {{Step::Announce, ":1.4"},
                     {Step::Send, ""},
                     {Step::Answer, ":1.9"},
                     {Step::Answer, ":1.4"}},
                    {{"", false}, {":1.4", true}}},
        // Nothing announced yet: the first answer does not make its sender the owner.
        HistoryCase{"an_unknown_owner_is_not_learnt_from_answers",
                    {{Step::Send, ""}, {Step::Answer, ":1.4"}, {Step::Answer, ":1.4"}},
                    {{"", false}, {"", false}}},
        // GetNameOwner's answer arrives after the call went out, before the call's answer.
        HistoryCase{"an_owner_announced_after_the_call_went_out_answers",
                    {{Step::Send, ""}, {Step::Announce, ":1.4"}, {Step::Answer, ":1.4"}},
                    {{":1.4", true}}},
        // The name changed hands before the bus routed the call: the new owner answers.
        HistoryCase{"a_successor_announced_before_the_answer_answers",
                    {{Step::Announce, ":1.4"},
                     {Step::Send, ""},
                     {Step::Announce, ":1.9"},
                     {Step::Answer, ":1.9"}},
                    {{":1.9", true}}},
        // The replaced owner answers a call it received before it lost the name.
        HistoryCase{"a_replaced_owner_answers_but_is_not_current",
                    {{Step::Announce, ":1.4"},
                     {Step::Send, ""},
                     {Step::Announce, ":1.9"},
                     {Step::Answer, ":1.4"}},
                    {{":1.4", false}}},
        // An owner of before the call went out is not who the call was for.
        HistoryCase{"an_owner_before_the_call_is_nobody",
                    {{Step::Announce, ":1.4"},
                     {Step::Announce, ":1.9"},
                     {Step::Send, ""},
                     {Step::Answer, ":1.4"}},
                    {{"", false}}},
        HistoryCase{"an_owner_that_left_is_not_current",
                    {{Step::Announce, ":1.4"},
                     {Step::Send, ""},
                     {Step::Answer, ":1.4"},
                     {Step::Announce, ""}},
                    {{":1.4", false}}},
        // The same connection: what it gave out before is still its own.
        HistoryCase{"an_owner_that_takes_the_name_back_is_current_again",
                    {{Step::Announce, ":1.4"},
                     {Step::Send, ""},
                     {Step::Answer, ":1.4"},
                     {Step::Announce, ":1.9"},
                     {Step::Announce, ":1.4"}},
                    {{":1.4", true}}}),
    [](const testing::TestParamInfo<HistoryCase>& row) { return row.param.title; });

std::string name_of(const Owner& owner) {
    return owner ? *owner : "";
}

// However often the name changes hands while a call waits, every owner since it went out is
// recognised, and no owner from before.
TEST(OwnerHistory, every_owner_since_a_call_went_out_is_recognised) {
    OwnerHistory history;
    history.announce(":1.0");
    history.announce(":1.1");
    const OwnerMark sent = history.mark();
    for (int n = 2; n <= 40; ++n) history.announce(":1." + std::to_string(n));
    for (int n = 1; n <= 40; ++n) {
        const std::string owner = ":1." + std::to_string(n);
        EXPECT_EQ(name_of(history.answered_by(owner, sent)), owner);
    }
    EXPECT_EQ(history.answered_by(":1.0", sent), nullptr);
}

// The call went out before the driver's first word: an owner it named first and then lost
// nine times over still answers.
TEST(OwnerHistory, an_owner_of_nine_changes_ago_answers_a_call_made_before_it_was_known) {
    OwnerHistory history;
    const OwnerMark sent = history.mark();
    history.announce(":1.4");
    for (int n = 0; n < 9; ++n) history.announce(n % 2 == 0 ? ":1.7" : ":1.8");
    EXPECT_EQ(name_of(history.answered_by(":1.4", sent)), ":1.4");
    EXPECT_FALSE(history.is_current(history.answered_by(":1.4", sent)));
}

// Without a waiting call only the current owner is kept; with one, the owners since it, up to
// a bound that no stream of owners can pass.
TEST(OwnerHistory, remembers_only_what_waiting_calls_can_need) {
    OwnerHistory history;
    for (int n = 0; n < 50; ++n) history.announce(":1." + std::to_string(n));
    EXPECT_EQ(history.remembered(), 1u);
    {
        const OwnerMark sent = history.mark();
        for (int n = 50; n < 60; ++n) history.announce(":1." + std::to_string(n));
        EXPECT_EQ(history.remembered(), 11u);  // the owner when it went out, and ten since
        for (int n = 60; n < 60 + static_cast<int>(OwnerHistory::kMostOwners) * 2; ++n)
            history.announce(":1." + std::to_string(n));
        EXPECT_EQ(history.remembered(), OwnerHistory::kMostOwners);
        // The current owner is never the one forgotten.
        EXPECT_NE(history.answered_by(*history.current(), sent), nullptr);
    }
    EXPECT_EQ(history.remembered(), 1u);
}

// Marks moved between places count once, and marks of the same moment all count.
TEST(OwnerHistory, a_moved_mark_is_released_once) {
    OwnerHistory history;
    history.announce(":1.1");
    OwnerMark first = history.mark();
    OwnerMark second = history.mark();
    history.announce(":1.2");
    OwnerMark moved = std::move(first);
    first = OwnerMark();
    EXPECT_EQ(history.remembered(), 2u);
    moved = OwnerMark();
    EXPECT_EQ(history.remembered(), 2u);  // `second` still waits
    EXPECT_EQ(name_of(history.answered_by(":1.1", second)), ":1.1");
    second = OwnerMark();
    EXPECT_EQ(history.remembered(), 1u);
}

TEST(OwnerHistory, nobody_is_never_current) {
    OwnerHistory history;
    EXPECT_FALSE(history.is_current(nullptr));
    history.announce(":1.4");
    EXPECT_FALSE(history.is_current(nullptr));
}

}  // namespace
}  // namespace pellarin::bus
