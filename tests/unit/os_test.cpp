// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The C library's extensions and their fallbacks: the same results either way, so that a build
// without an extension behaves as one with it, except where no fallback can.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/errno_text.hpp"
#include "os/stack_frames.hpp"
#include "os/write_nowait.hpp"

namespace pellarin::os {
namespace {

TEST(ErrnoText, IsTheCLibrarysUntranslatedDescription) {
    const struct {
        int error;
        const char* text;
    } cases[] = {
        {ENOSPC, "No space left on device"},          {EPIPE, "Broken pipe"},
        {ECONNREFUSED, "Connection refused"},         {ENOENT, "No such file or directory"},
        {EAGAIN, "Resource temporarily unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(errno_text(c.error), c.text) << c.error;
}

#ifdef __GLIBC__
// Other C libraries have their own words for a number they do not know.
TEST(ErrnoText, NamesTheNumberItHasNoTextFor) {
    for (const int error : {-1, 4095, 123456}) {
        EXPECT_EQ(errno_text(error), "Unknown error " + std::to_string(error));
    }
}

// glibc has every extension: a check that finds none of them is broken, not the C library.
TEST(Extensions, GlibcHasThemAllUnlessTheBuildTurnsThemOff) {
    EXPECT_EQ(can_walk_stack(), PELLARIN_GLIBC_EXTENSIONS_ON != 0);
    EXPECT_EQ(can_write_nowait(), PELLARIN_GLIBC_EXTENSIONS_ON != 0);
}
#endif

TEST(StackFrames, WalksTheStackWhereTheBuildCan) {
    const std::vector<std::string> frames = stack_frames();
    if (!can_walk_stack()) {
        EXPECT_TRUE(frames.empty());
        return;
    }
    // This test's own frame, gtest's and main's at least, each with some text.
    EXPECT_GE(frames.size(), 3u);
    for (const std::string& frame : frames) EXPECT_FALSE(frame.empty());
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

// A blocking pipe, as an inherited standard error is: a write that would wait fails instead.
TEST(WriteNowait, WritesWhatFitsAndNeverWaits) {
    Pipe pipe;
    const std::string chunk(4096, 'x');
    errno = 0;
    ssize_t written = write_nowait(pipe.fds[1], chunk);
    if (!can_write_nowait()) {
        EXPECT_EQ(written, -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        return;
    }
    // Pipes take the flag since Linux 6.4; older kernels refuse it as the fallback does.
    if (written == -1 && errno == EOPNOTSUPP) return;
    ASSERT_EQ(written, static_cast<ssize_t>(chunk.size()));
    // Fill the pipe: the write that does not fit fails at once rather than wait for a reader.
    for (int n = 0; n < 1024 && written > 0; ++n) written = write_nowait(pipe.fds[1], chunk);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(errno, EAGAIN);
    char byte = 0;
    EXPECT_EQ(read(pipe.fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace pellarin::os
