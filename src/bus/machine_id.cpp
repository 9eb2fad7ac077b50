// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/machine_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellarin::bus {

namespace {
// Returns 0 and the content without trailing white space, or the errno of the failure.
int read_trimmed(const char* path, std::string& out) {
    // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string content;
    char buffer[256];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved before close, which may change errno; a read cut short by a signal (EINTR) is
            // simply tried again.
            int error = errno;
            close(fd);
            return error;
        }
    }
    close(fd);
    // find_last_not_of gives npos for empty or all-blank content, and npos + 1 wraps to 0, so such
    // content becomes empty; for "abc\n" it gives 2 and erase cuts from 3.
    content.erase(content.find_last_not_of(" \t\n\r\f\v") + 1);
    out = std::move(content);
    return 0;
}
}  // namespace

Result<std::string> read_machine_id(const char* primary, const char* fallback) {
    std::string id;
    int first = read_trimmed(primary, id);
    // The fallback is read only when the primary fails, and the failure text carries the primary's
    // errno alone.
    if (first == 0 || read_trimmed(fallback, id) == 0) return id;
    return Failure{
        std::string("Failed to read from /var/lib/dbus/machine-id or /etc/machine-id: ") +
        std::strerror(first)};
}

}  // namespace pellarin::bus
