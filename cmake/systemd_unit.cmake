# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Whether data/ installs the systemd user unit (PELLARIN_SYSTEMD_UNIT). "auto" installs it
# where systemd is: its pkg-config file names the unit directory and systemd-analyze checks
# the unit. Without systemd the D-Bus activation file alone starts the service (Exec=).
# Sets PELLARIN_INSTALL_SYSTEMD_UNIT (ON/OFF) and PELLARIN_SYSTEMD_UNIT_REASON (for the summary).

set(PELLARIN_SYSTEMD_UNIT_REASON "")
if(PELLARIN_SYSTEMD_UNIT STREQUAL "auto")
  pkg_check_modules(PELLARIN_SYSTEMD_PC QUIET systemd)
  find_program(PELLARIN_SYSTEMD_ANALYZE systemd-analyze)
  if(PELLARIN_SYSTEMD_PC_FOUND AND PELLARIN_SYSTEMD_ANALYZE)
    set(PELLARIN_INSTALL_SYSTEMD_UNIT ON)
    set(PELLARIN_SYSTEMD_UNIT_REASON ": systemd.pc and systemd-analyze found")
  else()
    set(PELLARIN_INSTALL_SYSTEMD_UNIT OFF)
    set(pellarin_missing "")
    if(NOT PELLARIN_SYSTEMD_PC_FOUND)
      list(APPEND pellarin_missing "no systemd.pc")
    endif()
    if(NOT PELLARIN_SYSTEMD_ANALYZE)
      list(APPEND pellarin_missing "no systemd-analyze")
    endif()
    list(JOIN pellarin_missing ", " pellarin_missing)
    set(PELLARIN_SYSTEMD_UNIT_REASON ": ${pellarin_missing}; not applicable without systemd")
  endif()
elseif(PELLARIN_SYSTEMD_UNIT)
  set(PELLARIN_INSTALL_SYSTEMD_UNIT ON)
else()
  set(PELLARIN_INSTALL_SYSTEMD_UNIT OFF)
endif()
