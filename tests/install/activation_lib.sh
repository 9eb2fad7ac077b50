# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the activation tests check once a bus is there, sourced by them. Needs DBUS_SEND and
# deadline_seconds.

readonly bus_name=org.freedesktop.impl.portal.desktop.pellarin

# activate_service BUS_OPTION EXPECTED_EXECUTABLE
#   BUS_OPTION  how dbus-send reaches the bus: --session or --bus=ADDRESS
# Asks the bus to start the service by its name, which it must do now, from the activation
# file; the process that then owns the name must run EXPECTED_EXECUTABLE and answer on the
# portal object. Sets service_pid as soon as it is known and service_executable; on a failure
# sets activation_failure and returns 1.
activate_service() {
  local bus_option=$1 expected=$2 reply
  bus_call() {
    "$DBUS_SEND" "$bus_option" --print-reply --reply-timeout=$((deadline_seconds * 1000)) "$@" 2>&1
  }
  fail_activation() {
    activation_failure=$1
    return 1
  }
  reply=$(bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName "string:$bus_name" uint32:0) ||
    fail_activation "StartServiceByName($bus_name) failed: $reply" || return
  # 1 is DBUS_START_REPLY_SUCCESS: the bus started it now, from the activation file.
  grep -q 'uint32 1$' <<<"$reply" ||
    fail_activation "StartServiceByName($bus_name) did not start it: $reply" || return
  reply=$(bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$bus_name") ||
    fail_activation "no process owns $bus_name after activation: $reply" || return
  service_pid=$(sed -n 's/^ *uint32 \([0-9]*\)$/\1/p' <<<"$reply")
  [ -n "$service_pid" ] ||
    fail_activation "unexpected GetConnectionUnixProcessID reply: $reply" || return
  service_executable=$(readlink -f "/proc/$service_pid/exe")
  [ "$service_executable" = "$(readlink -f "$expected")" ] ||
    fail_activation "the bus started $service_executable, expected $expected" || return
  reply=$(bus_call --dest="$bus_name" /org/freedesktop/portal/desktop org.freedesktop.DBus.Peer.Ping) ||
    fail_activation "the started service does not answer Ping on /org/freedesktop/portal/desktop: $reply"
}
