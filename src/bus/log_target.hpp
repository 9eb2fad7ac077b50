// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The log target of the bus layer's own events.
#pragma once

#include <string_view>

namespace pellarin::bus {

inline constexpr std::string_view kLogTarget = "sd_bus";

}  // namespace pellarin::bus
