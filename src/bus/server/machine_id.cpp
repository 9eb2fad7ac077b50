// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/server/machine_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bus/error.hpp"
#include "unique_fd.hpp"

namespace pellarin::bus {

namespace {
// Returns 0 and the content without trailing white space, or the negative errno of the failure.
int read_trimmed(const char* path, std::string& out) {
    const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -errno;
    std::string content;
    char buffer[256];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return -errno;
        }
    }
    content.erase(content.find_last_not_of(" \t\n\r\f\v") + 1);
    out = std::move(content);
    return 0;
}
}  // namespace

Result<std::string> read_machine_id(const char* primary, const char* fallback) {
    std::string id;
    int first = read_trimmed(primary, id);
    if (first == 0 || read_trimmed(fallback, id) == 0) return id;
    return Failure{"Failed to read from /var/lib/dbus/machine-id or /etc/machine-id: " +
                   errno_text(first)};
}

}  // namespace pellarin::bus
