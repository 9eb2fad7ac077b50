// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// org.freedesktop.DBus.Peer, .Introspectable and .Properties, answered on every node.
#pragma once

#include <string>
#include <string_view>

#include "bus/server/interface.hpp"

namespace pellarin::bus {

inline constexpr std::string_view kPeerInterface = "org.freedesktop.DBus.Peer";
inline constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
inline constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";

// The standard interface called `name`, or nothing.
const Interface* find_standard_interface(std::string_view name);

// "Unknown method '<member>'" and kin.
std::string quoted_name_message(std::string_view what, std::string_view name);

}  // namespace pellarin::bus
