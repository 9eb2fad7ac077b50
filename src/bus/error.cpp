// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/error.hpp"

#include <string>

#include "os/errno_text.hpp"

namespace pellarin::bus {

std::string errno_text(int negative_errno) {
    // The one errno text of the program (thread-safe, unlike strerror).
    return os::errno_text(-negative_errno);
}

std::string os_error_text(int negative_errno) {
    return errno_text(negative_errno) + " (os error " + std::to_string(-negative_errno) + ")";
}

int check(int r, std::string_view what) {
    if (r < 0) throw BusError({std::string(what), os_error_text(r)});
    return r;
}

}  // namespace pellarin::bus
