// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The error names the object server and the standard interfaces answer with.
#pragma once

namespace pellarin::bus {

inline constexpr const char* kFailedError = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kUnknownMethodError = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kUnknownObjectError = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* kUnknownInterfaceError = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kUnknownPropertyError = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* kIOError = "org.freedesktop.DBus.Error.IOError";
// A call that memory ran out for; its message is a static sentence naming the step.
inline constexpr const char* kNoMemoryError = "org.freedesktop.DBus.Error.NoMemory";
// A call refused because a bound of the service's own is reached.
inline constexpr const char* kLimitsExceededError = "org.freedesktop.DBus.Error.LimitsExceeded";

}  // namespace pellarin::bus
