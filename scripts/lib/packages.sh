# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Debian packages the build, the tests and scripts/run need; sourced by the scripts.
# What every system needs, with or without systemd.
PELLARIN_COMMON_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  dbus-daemon dbus-bin
  xdg-desktop-portal libnotify-bin libglib2.0-bin
  dunst xvfb bubblewrap
  groff-base python3
  man-db procps
  clang-format reuse
)
# With systemd: sd-bus from libsystemd, systemd-analyze and the user manager for the unit's
# tests, the session bus of dbus-user-session.
PELLARIN_SYSTEMD_PACKAGES=(libsystemd-dev systemd dbus-user-session)
# systemd.pc, which names the unit directory (and without which the unit is not installed),
# has a package of its own from Debian 13 on; Debian 12 keeps it in systemd.
if apt-cache show systemd-dev >/dev/null 2>&1; then
  PELLARIN_SYSTEMD_PACKAGES+=(systemd-dev)
fi
# Without systemd (elogind, as on Devuan): sd-bus from libelogind, a session bus started by
# dbus-run-session (dbus-x11 provides dbus-session-bus without systemd). dbus-user-session
# needs systemd.
PELLARIN_ELOGIND_PACKAGES=(libelogind-dev elogind dbus-x11)
# Debian 13 has no libelogind-dev: its libelogind0 is a transitional package over libsystemd0,
# so sd-bus comes from libsystemd-dev, which needs no systemd package.
if ! apt-cache show libelogind-dev >/dev/null 2>&1; then
  PELLARIN_ELOGIND_PACKAGES[0]=libsystemd-dev
fi
# The Clang legs: clang with libstdc++ and with libc++ (GoogleTest is rebuilt from Debian's
# googletest sources for libc++).
PELLARIN_CLANG_PACKAGES=(clang libc++-dev libc++abi-dev googletest)

# A system that runs elogind gets the packages without systemd: installing systemd there
# would remove elogind. Debian 12 installs libelogind0 with elogind; on Debian 13 nothing
# needs that transitional package any more.
if dpkg-query -W -f='${Status}' libelogind0 2>/dev/null | grep -q "install ok installed" ||
  dpkg-query -W -f='${Status}' elogind 2>/dev/null | grep -q "install ok installed"; then
  PELLARIN_PACKAGES=("${PELLARIN_COMMON_PACKAGES[@]}" "${PELLARIN_ELOGIND_PACKAGES[@]}")
else
  PELLARIN_PACKAGES=("${PELLARIN_COMMON_PACKAGES[@]}" "${PELLARIN_SYSTEMD_PACKAGES[@]}")
fi

# Installs what is missing (as root) or says exactly what to run (otherwise).
ensure_packages() {
  local missing=()
  for package in "${PELLARIN_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
