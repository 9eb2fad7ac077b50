// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The backlog of lines that standard output could not take yet.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "log/backlog.hpp"

namespace pellarin::log {
namespace {

TEST(LogBacklog, KeepsLinesInOrderAcrossPartialWrites) {
    Backlog backlog(100);
    EXPECT_TRUE(backlog.idle());
    EXPECT_TRUE(backlog.push("first\n"));
    EXPECT_TRUE(backlog.push("second\n"));
    EXPECT_FALSE(backlog.idle());
    backlog.consume(3);
    EXPECT_EQ(backlog.pending(), "st\nsecond\n");
    EXPECT_TRUE(backlog.push("third\n"));
    backlog.consume(5);
    EXPECT_EQ(backlog.pending(), "cond\nthird\n");
    backlog.consume(backlog.pending().size());
    EXPECT_TRUE(backlog.idle());
    EXPECT_EQ(backlog.take_dropped(), 0u);
}

TEST(LogBacklog, DropsLinesUntilDrainedOnceFullAndCountsThem) {
    Backlog backlog(10);
    EXPECT_TRUE(backlog.push("12345\n"));
    EXPECT_FALSE(backlog.push("12345\n"));  // 12 bytes would pass the limit
    backlog.consume(6);
    // Room again, but the gap stays in one place until the count has been told.
    EXPECT_FALSE(backlog.push("1\n"));
    EXPECT_TRUE(backlog.empty());
    EXPECT_FALSE(backlog.idle());
    EXPECT_EQ(backlog.take_dropped(), 2u);
    EXPECT_EQ(backlog.take_dropped(), 0u);
    EXPECT_TRUE(backlog.idle());
    EXPECT_TRUE(backlog.push("1234567890"));  // exactly the limit
}

TEST(LogBacklog, TellsTheDropCountOnlyOnceEmpty) {
    Backlog backlog(4);
    EXPECT_TRUE(backlog.push("ab\n"));
    EXPECT_FALSE(backlog.push("cd\n"));
    EXPECT_EQ(backlog.take_dropped(), 0u);
    backlog.consume(1);
    EXPECT_EQ(backlog.take_dropped(), 0u);
    backlog.consume(2);
    EXPECT_EQ(backlog.take_dropped(), 1u);
}

TEST(LogBacklog, FinishesAPartlyWrittenLineBeyondTheLimit) {
    Backlog backlog(4);
    backlog.push_rest("the rest of a long line\n");
    EXPECT_EQ(backlog.pending(), "the rest of a long line\n");
    EXPECT_FALSE(backlog.push("x\n"));
    backlog.consume(backlog.pending().size());
    EXPECT_EQ(backlog.take_dropped(), 1u);
}

TEST(LogBacklog, DiscardCountsTheLostLines) {
    Backlog backlog(100);
    backlog.push("a\n");
    backlog.push("b\n");
    backlog.push("c\n");
    backlog.consume(1);  // "a" is out but for its line feed, and counts as lost with the rest
    backlog.discard();
    EXPECT_TRUE(backlog.empty());
    EXPECT_EQ(backlog.take_dropped(), 3u);
}

TEST(LogBacklog, GivesBackTheMemoryOfABigStall) {
    const std::string big(8 * 1024 * 1024, 'x');
    Backlog backlog(big.size());
    backlog.push_rest(big);
    EXPECT_GE(backlog.capacity(), big.size());
    backlog.consume(big.size() / 2);
    EXPECT_EQ(backlog.pending().size(), big.size() - big.size() / 2);
    backlog.consume(big.size());
    EXPECT_TRUE(backlog.idle());
    EXPECT_LE(backlog.capacity(), 64u * 1024);
}

TEST(LogBacklog, DropsALineLongerThanTheLimitEvenWhenEmpty) {
    Backlog backlog(10);
    EXPECT_FALSE(backlog.push("12345678901\n"));
    EXPECT_TRUE(backlog.empty());
    EXPECT_FALSE(backlog.idle());
    EXPECT_EQ(backlog.take_dropped(), 1u);
    EXPECT_TRUE(backlog.idle());
}

TEST(LogBacklog, KeepsRoomForTheLastLines) {
    Backlog backlog(10, 8);
    EXPECT_TRUE(backlog.push("1234567\n"));
    EXPECT_FALSE(backlog.push("abc\n"));  // ordinary lines stop at the limit
    // The last line waits behind the gap until its count has been told.
    EXPECT_TRUE(backlog.push_final("last\n"));
    EXPECT_FALSE(backlog.push_final("too long\n"));  // more than the room kept
    EXPECT_EQ(backlog.pending(), "1234567\n");
    backlog.consume(8);
    EXPECT_FALSE(backlog.idle());
    EXPECT_EQ(backlog.take_dropped(), 2u);
    backlog.push("told\n");  // the dropped-lines line comes first
    backlog.release_held();
    EXPECT_EQ(backlog.pending(), "told\nlast\n");
}

TEST(LogBacklog, LastLinesUseTheRoomKeptWithoutAGap) {
    Backlog backlog(10, 8);
    EXPECT_TRUE(backlog.push("123456789\n"));
    EXPECT_TRUE(backlog.push_final("last\n"));
    EXPECT_EQ(backlog.pending(), "123456789\nlast\n");
    EXPECT_FALSE(backlog.push_final("more\n"));
}

TEST(LogBacklog, DiscardTellsWhetherALineWasCut) {
    Backlog backlog(100);
    backlog.push("a\n");
    backlog.push("bcd\n");
    backlog.consume(3);  // "a\nb" written
    EXPECT_TRUE(backlog.discard());
    backlog.push("e\n");
    backlog.consume(2);
    EXPECT_FALSE(backlog.discard());
}

// One write takes whole lines of at most PIPE_BUF bytes, or one longer line on its own.
TEST(LogBacklog, NextWriteTakesWholeLinesOfAtMostPipeBuf) {
    const std::string short_line = std::string(99, 'x') + "\n";       // 100 bytes
    const std::string long_line = std::string(PIPE_BUF, 'y') + "\n";  // PIPE_BUF + 1 bytes
    constexpr std::size_t kFitting = PIPE_BUF / 100;  // short lines that fit into one write
    std::string many;
    for (std::size_t i = 0; i <= kFitting; ++i) many += short_line;
    const struct {
        std::string queued;
        std::size_t written;
    } cases[] = {
        {short_line + short_line, 200},                    // all, within PIPE_BUF
        {many, kFitting * 100},                            // the lines that fit
        {long_line + short_line, PIPE_BUF + 1},            // a long first line alone
        {short_line + long_line, 100},                     // the long line waits for its own write
        {std::string(PIPE_BUF + 10, 'w'), PIPE_BUF + 10},  // the rest of a line without an end
    };
    for (const auto& row : cases) {
        Backlog backlog(1 << 20);
        backlog.push_rest(row.queued);
        EXPECT_EQ(backlog.next_write(), backlog.pending().substr(0, row.written))
            << row.queued.size() << " bytes queued";
    }
}

}  // namespace
}  // namespace pellarin::log
