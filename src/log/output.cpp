// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace pellarin::log {

namespace {

std::mutex g_output_lock;

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

void report_failed_write(int error) {
    std::string notice = "pellarin: failed to write log line to standard output: ";
    if (const char* description = strerrordesc_np(error))
        notice += description;
    else
        notice += "Unknown error " + std::to_string(error);
    notice += '\n';
    // Nothing more can be done if standard error is gone too.
    (void)write_all(STDERR_FILENO, notice);
}

}  // namespace

void write_to_stdout(std::string_view line) {
    int error = 0;
    {
        const std::lock_guard lock(g_output_lock);
        error = write_all(STDOUT_FILENO, line);
    }
    if (error != 0) report_failed_write(error);
}

}  // namespace pellarin::log
