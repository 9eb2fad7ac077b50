# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Finds the library behind sd-bus and sd-event (PELLARIN_SD_BUS_PROVIDER) and offers it as the
# target pellarin_sd_bus. libelogind installs the same <systemd/...> headers below its own
# include directory, which its pkg-config file names, so the sources include them either way.
# Sets PELLARIN_SD_BUS_LIBRARY (the pkg-config module found) and PELLARIN_SD_BUS_VERSION.

set(pellarin_sd_bus_candidates "")
if(PELLARIN_SD_BUS_PROVIDER STREQUAL "auto")
  set(pellarin_sd_bus_candidates libsystemd libelogind)
elseif(PELLARIN_SD_BUS_PROVIDER STREQUAL "libsystemd" OR PELLARIN_SD_BUS_PROVIDER STREQUAL "libelogind")
  set(pellarin_sd_bus_candidates ${PELLARIN_SD_BUS_PROVIDER})
else()
  message(FATAL_ERROR "PELLARIN_SD_BUS_PROVIDER is \"${PELLARIN_SD_BUS_PROVIDER}\"; "
                      "expected auto, libsystemd or libelogind")
endif()

set(PELLARIN_SD_BUS_LIBRARY "")
foreach(pellarin_module IN LISTS pellarin_sd_bus_candidates)
  # One result prefix per module, so that a module not found is not remembered for the next.
  string(TOUPPER "PELLARIN_SD_BUS_${pellarin_module}" pellarin_prefix)
  pkg_check_modules(${pellarin_prefix} QUIET IMPORTED_TARGET ${pellarin_module})
  if(${pellarin_prefix}_FOUND)
    set(PELLARIN_SD_BUS_LIBRARY ${pellarin_module})
    set(PELLARIN_SD_BUS_VERSION ${${pellarin_prefix}_VERSION})
    add_library(pellarin_sd_bus INTERFACE)
    target_link_libraries(pellarin_sd_bus INTERFACE PkgConfig::${pellarin_prefix})
    break()
  endif()
endforeach()

if(NOT PELLARIN_SD_BUS_LIBRARY)
  list(JOIN pellarin_sd_bus_candidates " and " pellarin_tried)
  list(LENGTH pellarin_sd_bus_candidates pellarin_count)
  if(pellarin_count GREATER 1)
    set(pellarin_tried "either of ${pellarin_tried}")
  endif()
  message(FATAL_ERROR "sd-bus: pkg-config does not find ${pellarin_tried} "
                      "(PELLARIN_SD_BUS_PROVIDER=${PELLARIN_SD_BUS_PROVIDER}). "
                      "Debian: libsystemd-dev, or libelogind-dev on a system without systemd.")
endif()
