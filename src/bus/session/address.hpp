// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Locating and validating the session bus address.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace pellarin::bus {

// DBUS_SESSION_BUS_ADDRESS when set (and valid UTF-8); else "unix:path=" + XDG_RUNTIME_DIR +
// "/bus"; else "unix:path=/run/user/<euid>/bus", the path escaped as an address value. A null
// pointer means "unset".
std::string resolve_session_address(const char* session_bus_address, const char* xdg_runtime_dir,
                                    uid_t euid);

// The same, read from this process's environment and effective uid.
std::string session_address_from_environment();

// `value` as a D-Bus address value: the bytes [-0-9A-Za-z_/.\*] as they are, every other byte
// as %xx.
std::string escape_address_value(std::string_view value);

// Checks `address` against the D-Bus server address grammar
// (transport:key=value,key=value;...) and each transport the D-Bus specification defines
// against its keys: those it needs to connect, and those that exclude each other. Returns a
// description of the first problem, or nothing when the address is well formed.
std::optional<std::string> address_problem(std::string_view address);

}  // namespace pellarin::bus
