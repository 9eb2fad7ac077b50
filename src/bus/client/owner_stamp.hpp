// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The stamp of one tenure of a well-known name (name_owner.hpp hands them out).
#pragma once

#include <cstdint>

namespace pellarin::bus {

// Names one tenure of the name: every change of owner starts a new one.
using OwnerStamp = std::uint32_t;

}  // namespace pellarin::bus
