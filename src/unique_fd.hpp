// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The one owner of a file descriptor, shared by bus/ and log/. It includes nothing of the
// project, so any part may include it.
#pragma once

#include <unistd.h>

#include <utility>

namespace pellarin {

// Owns one file descriptor; -1 when empty.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    void reset() noexcept {
        // Linux frees the descriptor even when close() reports an error: never retry.
        if (const int fd = std::exchange(fd_, -1); fd >= 0) ::close(fd);
    }

private:
    int fd_ = -1;
};

}  // namespace pellarin
