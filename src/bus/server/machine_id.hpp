// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The machine id that org.freedesktop.DBus.Peer.GetMachineId reports.
#pragma once

#include <string>

#include "bus/result.hpp"

namespace pellarin::bus {

// The content of /var/lib/dbus/machine-id, else of /etc/machine-id, without trailing white
// space; when neither can be read, the IOError message naming the first file's failure.
Result<std::string> read_machine_id(const char* primary = "/var/lib/dbus/machine-id",
                                    const char* fallback = "/etc/machine-id");

}  // namespace pellarin::bus
