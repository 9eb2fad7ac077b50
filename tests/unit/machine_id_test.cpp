// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/server/machine_id.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pellarin::bus {
namespace {

// Each test gets a fresh temporary directory, which write fills and TearDown removes with
// everything in it.
class MachineIdFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters inside this buffer, so it must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/pellarin-machine-id.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
        EXPECT_FALSE(error) << "removing " << dir_ << ": " << error.message();
    }
    std::string write(const char* name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path) << content;
        return path;
    }
    std::string dir_;
};

TEST_F(MachineIdFiles, PrimaryFileWinsAndTrailingWhiteSpaceGoes) {
    auto primary = write("primary", "abc123 \n\t\n");
    auto fallback = write("fallback", "other\n");
    // The primary file's "abc123 \n\t\n" loses its trailing space, newlines and tab to give
    // "abc123", and the fallback's "other" is never taken.
    auto id = read_machine_id(primary.c_str(), fallback.c_str());
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value(), "abc123");
}

TEST_F(MachineIdFiles, FallbackUsedWhenPrimaryIsMissing) {
    auto fallback = write("fallback", "  def456\n");
    auto id = read_machine_id((dir_ + "/missing").c_str(), fallback.c_str());
    ASSERT_TRUE(id.ok());
    // Only trailing white space goes: the leading spaces of "  def456" stay in the result.
    EXPECT_EQ(id.value(), "  def456");
}

TEST_F(MachineIdFiles, NeitherReadableNamesTheFirstFailure) {
    // A directory opens but cannot be read: the first file's failure is the one reported.
    auto id = read_machine_id(dir_.c_str(), (dir_ + "/missing").c_str());
    ASSERT_FALSE(id.ok());
    // The message names the two system paths, not the paths passed in, and ends with the primary
    // file's error.
    EXPECT_EQ(id.error_text(),
              "Failed to read from /var/lib/dbus/machine-id or /etc/machine-id: Is a directory");
}

}  // namespace
}  // namespace pellarin::bus
