// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A connection that owned a well-known name (name_owner.hpp learns them from the bus driver).
#pragma once

#include <memory>
#include <string>

namespace pellarin::bus {

// The connection's unique name. What it handed out keeps it, so that calls about it go to that
// connection and to no other: unique names are never reused. Shared by everything it issued.
using Owner = std::shared_ptr<const std::string>;

}  // namespace pellarin::bus
