// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// An sd_bus_error that frees its name and message when it goes out of scope.
#pragma once

#include <systemd/sd-bus.h>

namespace pellarin::bus {

class ErrorGuard {
public:
    ErrorGuard() = default;
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;
    ~ErrorGuard() { sd_bus_error_free(&error_); }

    sd_bus_error* get() { return &error_; }
    const sd_bus_error* get() const { return &error_; }
    bool is_set() const { return sd_bus_error_is_set(&error_) > 0; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace pellarin::bus
