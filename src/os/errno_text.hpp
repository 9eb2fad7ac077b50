// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The operating system's description of an errno value.
#pragma once

#include <string>

namespace pellarin::os {

// "No space left on device" for ENOSPC: the C library's text, untranslated (the process never
// sets a locale), or "Unknown error N" for a number it has no text for. Safe on any thread.
std::string errno_text(int error);

}  // namespace pellarin::os
