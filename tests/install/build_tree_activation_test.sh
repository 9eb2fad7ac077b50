#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# The build tree's activation file works: a private bus whose only service directory is the
# build tree's test-services starts the service when its name is first asked for, the process
# that then owns the name is the built binary, and it answers on the portal object.
#
# Set by CTest (data/CMakeLists.txt): DBUS_DAEMON, DBUS_SEND, SERVICE_DIR, BUILT_BINARY.
set -uo pipefail

for variable in DBUS_DAEMON DBUS_SEND SERVICE_DIR BUILT_BINARY; do
  if [ -z "${!variable:-}" ]; then
    echo "build_tree_activation_test: $variable is not set; run this test through ctest" >&2
    exit 2
  fi
done

readonly deadline_seconds=20
source "$(dirname "$0")/activation_lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/pellarin-activation-test.XXXXXX") || exit 2
daemon_pid=""
service_pid=""

# The pids of every process below PID (the bus starts services through a helper process).
descendants() {
  local child
  for child in $(ps --ppid "$1" -o pid=); do
    echo "$child"
    descendants "$child"
  done
}

cleanup() {
  # The service outlives a lost bus connection, so it is ended by its own pid; so is anything
  # else the bus started, should the test have failed before it knew the service's pid.
  local pid
  if [ -n "$daemon_pid" ]; then
    service_pid="$service_pid $(descendants "$daemon_pid")"
  fi
  for pid in $service_pid; do
    kill -TERM "$pid" 2>/dev/null
    timeout "$deadline_seconds" tail -s 0.05 --pid="$pid" -f /dev/null
  done
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

die() {
  echo "FAIL: $*" >&2
  if [ -s "$work/bus.log" ]; then
    echo "--- output of the bus and the service:" >&2
    cat "$work/bus.log" >&2
  fi
  exit 1
}

mkdir -m 700 "$work/runtime"
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <servicedir>$SERVICE_DIR</servicedir>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# A clean environment: should the bus not hand the service its address, the service must not
# find the user's real session bus instead.
mkfifo "$work/address"
env -i PATH="$PATH" XDG_RUNTIME_DIR="$work/runtime" NO_COLOR=1 \
  "$DBUS_DAEMON" --config-file="$work/bus.conf" --nofork --print-address=3 \
  3>"$work/address" >"$work/bus.log" 2>&1 &
daemon_pid=$!
address=""
read -r -t "$deadline_seconds" address <"$work/address"
[ -n "$address" ] || die "dbus-daemon printed no address within ${deadline_seconds}s"

activate_service --bus="$address" "$BUILT_BINARY" || die "$activation_failure"

echo "the bus started $service_executable for $bus_name and it answers"
