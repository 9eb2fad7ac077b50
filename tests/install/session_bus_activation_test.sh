#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# The installed files on a desktop without systemd: a session bus from dbus-run-session finds
# the installed activation file below the installed data directory (XDG_DATA_DIRS), starts the
# installed binary through its Exec= line, that process answers on the portal object, and its
# log lines reach the bus's own output. A bus without systemd activation never hands the start
# to a unit, so this holds whether or not the unit is installed.
#
# The DESTDIR install is laid over the prefix with overlayfs in private mount and PID
# namespaces (every process started there ends with them; /run is empty there, as without
# systemd, so nothing can reach a journal). Needs root or unprivileged user namespaces.
#
# Set by CTest (data/CMakeLists.txt): CMAKE_COMMAND, BUILD_DIR, PREFIX, LIBEXECDIR, DATADIR,
# DBUS_RUN_SESSION, DBUS_SEND.
set -uo pipefail
source "$(dirname "$0")/activation_lib.sh"

readonly online_line="xdg-desktop-portal-pellarin online"
readonly deadline_seconds=20

installed_dir() {
  case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$PREFIX" "$1" ;;
  esac
}
exec_path=$(installed_dir "$LIBEXECDIR")/xdg-desktop-portal-pellarin
data_dir=$(installed_dir "$DATADIR")

# --- in the session, run by dbus-run-session ----------------------------------------------
if [ "${1:-}" = --client ]; then
  fail() {
    echo "FAIL: $*" >&2
    exit 1
  }
  activate_service --session "$exec_path" || fail "$activation_failure"
  # The service's standard output is the bus's: the session's own output.
  end=$((SECONDS + deadline_seconds))
  until grep -qF "$online_line" "$2"; do
    [ "$SECONDS" -lt "$end" ] || fail "no \"$online_line\" line in the bus's output within ${deadline_seconds}s"
    sleep 0.05
  done
  echo "the session bus started $service_executable through Exec= and it answers"
  exit 0
fi

# --- in the namespaces ----------------------------------------------------------------------
if [ "${1:-}" = --inside ]; then
  work=$2
  mount -t overlay overlay -o "lowerdir=$work/root$PREFIX:$PREFIX" "$PREFIX" || {
    echo "FAIL: cannot lay the DESTDIR install over $PREFIX with overlayfs" >&2
    exit 1
  }
  mount -t tmpfs -o mode=755 tmpfs /run || {
    echo "FAIL: cannot mount a tmpfs on /run" >&2
    exit 1
  }
  # A clean session, as a display manager or a login shell without systemd starts it.
  env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_DATA_DIRS="$data_dir" \
    PREFIX="$PREFIX" LIBEXECDIR="$LIBEXECDIR" DATADIR="$DATADIR" DBUS_SEND="$DBUS_SEND" \
    "$DBUS_RUN_SESSION" -- bash "$0" --client "$work/session.log" >"$work/session.log" 2>&1
  exit
fi

# --- outside ------------------------------------------------------------------------------
for variable in CMAKE_COMMAND BUILD_DIR PREFIX LIBEXECDIR DATADIR DBUS_RUN_SESSION DBUS_SEND; do
  if [ -z "${!variable:-}" ]; then
    echo "session_bus_activation_test: $variable is not set; run this test through ctest" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pellarin-session-bus-test.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/home" && mkdir -m 700 "$work/runtime"

if ! DESTDIR=$work/root "$CMAKE_COMMAND" --install "$BUILD_DIR" >"$work/install.log" 2>&1; then
  echo "FAIL: cmake --install with DESTDIR failed:" >&2
  cat "$work/install.log" >&2
  exit 1
fi
[ -f "$work/root$data_dir/dbus-1/services/$bus_name.service" ] || {
  echo "FAIL: no activation file installed in $data_dir/dbus-1/services" >&2
  exit 1
}

unshare_args=(--mount --pid --fork --kill-child --mount-proc --propagation private)
[ "$(id -u)" -eq 0 ] || unshare_args+=(--map-root-user)
status=0
unshare "${unshare_args[@]}" -- bash "$0" --inside "$work" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- the session's output (the bus, the service, the client):" >&2
  cat "$work/session.log" >&2
  exit 1
fi
grep -F "the session bus started" "$work/session.log"
