// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "os/errno_text.hpp"

#include <string.h>

namespace pellarin::os {

namespace {

std::string unknown(int error) {
    return "Unknown error " + std::to_string(error);
}

#if !PELLARIN_HAVE_STRERRORDESC_NP
// strerror_r comes in two forms: XSI's returns 0 and fills the buffer, GNU's returns the text
// (the buffer or a constant one). Only one of the two is called.
[[maybe_unused]] std::string from_strerror_r(int result, const char* buffer, int error) {
    return result == 0 ? std::string(buffer) : unknown(error);
}
[[maybe_unused]] std::string from_strerror_r(const char* result, const char*, int error) {
    return result != nullptr ? std::string(result) : unknown(error);
}
#endif

}  // namespace

std::string errno_text(int error) {
#if PELLARIN_HAVE_STRERRORDESC_NP
    const char* description = ::strerrordesc_np(error);
    return description != nullptr ? std::string(description) : unknown(error);
#else
    char buffer[256] = "";
    return from_strerror_r(::strerror_r(error, buffer, sizeof buffer), buffer, error);
#endif
}

}  // namespace pellarin::os
