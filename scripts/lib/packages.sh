# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Debian packages the build, the tests and scripts/run need; sourced by the scripts.
PELLARIN_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libsystemd-dev libgtest-dev libgmock-dev
  dbus-daemon dbus-bin dbus-user-session
  xdg-desktop-portal libnotify-bin libglib2.0-bin
  dunst xvfb bubblewrap
  groff-base systemd python3
  man-db procps
  clang-format reuse
)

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
