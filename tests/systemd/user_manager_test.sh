#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# The installed files under a real systemd user manager, as a desktop session runs them: an
# unprivileged user's "systemd --user" with its own dbus.socket as the session bus, a fake
# notification daemon, and a first AddNotification that makes the bus start the service
# through SystemdService= and the manager start the unit. Checked twice, with the service's
# output in a file: with the unit as installed, then with its inactive sandbox drop-in linked
# in; then once more with the output in the journal, as shipped (journald runs in the test).
#
# Nothing outside the test changes: it runs in private mount, PID and cgroup namespaces, where
# /run is a fresh tmpfs, /usr is the real /usr with this build's DESTDIR install laid over it,
# and the test user exists only in bind-mounted copies of /etc/passwd and /etc/group. Needs
# root (CI runs it as root).
#
# Set by CTest (tests/systemd/CMakeLists.txt): CMAKE_COMMAND, BUILD_DIR,
# FAKE_NOTIFICATION_DAEMON, SANITIZED (ON in an AddressSanitizer build).
set -uo pipefail

readonly bus_name=org.freedesktop.impl.portal.desktop.pellarin
readonly portal_path=/org/freedesktop/portal/desktop
readonly portal_interface=org.freedesktop.impl.portal.Notification
readonly unit=xdg-desktop-portal-pellarin.service
readonly online_line="xdg-desktop-portal-pellarin online"
readonly shutdown_line="shutdown signal received, exiting cleanly"
readonly deadline_seconds=20

# --- inside the namespaces ---------------------------------------------------------------
# Runs as PID 1 of the new PID namespace: when it exits, every process it started ends.
inside() {
  local work=$1
  local user=pellarin-test uid gid
  uid=$(stat -c %u "$work/home")
  gid=$(stat -c %g "$work/home")
  # Where the install put them (below /usr, checked outside).
  local binary dropin
  binary=$(cd "$work/root" && find . -path '*/libexec/xdg-desktop-portal-pellarin' | sed 's|^\.||')
  dropin=$(cd "$work/root" && find . -name private-users-sandbox.conf | sed 's|^\.||')
  local runtime=/run/user/$uid
  local out=$work/out

  fail() {
    echo "FAIL: $*" >&2
    echo "--- systemctl --user status $unit:" >&2
    user_ctl status "$unit" >&2 2>&1
    local file
    echo "--- journalctl --user:" >&2
    as_user journalctl --user --no-pager -o short-precise >&2
    for file in "$out/service.log" "$out/records" "$out/fake-daemon.log" "$out/journald.log"; do
      echo "--- $file:" >&2
      cat "$file" >&2
    done
    exit 1
  }
  as_user() {
    setpriv --reuid="$uid" --regid="$gid" --init-groups \
      env -i HOME="$work/home" USER=$user LOGNAME=$user PATH=/usr/local/bin:/usr/bin:/bin \
      XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" "$@"
  }
  user_ctl() { as_user systemctl --user --no-pager "$@"; }
  unit_property() { user_ctl show -p "$2" --value "$1"; }
  # Polls CHECK (a command) until it succeeds; fails the test after the deadline.
  wait_until() {
    local what=$1 end=$((SECONDS + deadline_seconds))
    shift
    until "$@"; do
      [ "$SECONDS" -lt "$end" ] || fail "no $what within ${deadline_seconds}s"
      sleep 0.05
    done
  }
  unit_is() { [ "$(unit_property "$1" ActiveState)" = "$2" ]; }
  portal_call() {
    as_user busctl --user --timeout="$deadline_seconds" call "$bus_name" "$portal_path" \
      "$portal_interface" "$@" 2>&1
  }
  name_owner_pid() {
    as_user busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
      GetConnectionUnixProcessID s "$bus_name" 2>/dev/null | sed -n 's/^u \([0-9]*\)$/\1/p'
  }
  record_for() { grep -F "$1" "$out/records"; }
  # Whether the user's journal holds a message of the unit that contains TEXT.
  journal_has() {
    as_user journalctl --user -u "$unit" -o cat --no-pager | grep -qF -- "$1"
  }
  user_journal_has() { as_user journalctl --user -o cat --no-pager | grep -qF -- "$1"; }

  # The system a user manager expects: /run of its own with systemd's marker directory, the
  # directories PID 1 normally creates for namespaced services, a cgroup2 subtree of its own.
  mount -t proc proc /proc || fail "cannot mount /proc in the new PID namespace"
  mount -t tmpfs -o mode=755 tmpfs /run || fail "cannot mount a tmpfs on /run"
  mount -t cgroup2 cgroup2 /sys/fs/cgroup || fail "cannot mount cgroup2 in the new cgroup namespace"
  mount -t overlay overlay -o "lowerdir=$work/root/usr:/usr" /usr ||
    fail "cannot lay the DESTDIR install over /usr with overlayfs"
  mount --bind "$work/passwd" /etc/passwd && mount --bind "$work/group" /etc/group ||
    fail "cannot bind-mount the copies of /etc/passwd and /etc/group"
  # shellcheck disable=SC2086 # one directory per line, none with spaces
  mkdir -p /run/systemd/system $namespace_roots /run/systemd/inaccessible/dir "$runtime"
  chown "$uid:$gid" "$runtime" && chmod 700 "$runtime"
  (
    cd /run/systemd/inaccessible &&
      touch reg && mknod chr c 0 0 && mknod blk b 0 0 && mkfifo fifo &&
      python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("sock")' &&
      chmod 000 reg dir chr blk fifo sock
  ) || fail "cannot create /run/systemd/inaccessible"
  # A journald of the namespace's own, keeping its files on a tmpfs; persistent storage,
  # because only that is split per user, which lets the test user read its journal.
  mount -t tmpfs -o mode=755 tmpfs /var/log && mkdir -p /var/log/journal /run/systemd/journald.conf.d ||
    fail "cannot mount a tmpfs on /var/log"
  printf '[Journal]\nStorage=persistent\nReadKMsg=no\nForwardToSyslog=no\nForwardToWall=no\n' \
    >/run/systemd/journald.conf.d/test.conf
  /usr/lib/systemd/systemd-journald >"$out/journald.log" 2>&1 &
  wait_until "stream socket of systemd-journald" test -S /run/systemd/journal/stdout
  wait_until "native socket of systemd-journald" test -S /run/systemd/journal/socket
  wait_until "varlink socket of systemd-journald" test -S /run/systemd/journal/io.systemd.journal
  # It writes to /run until told that /var is there, as systemd-journal-flush.service does.
  journalctl --flush >/dev/null || fail "journalctl --flush failed"

  local manager_cgroup=/sys/fs/cgroup/user@$uid.service
  mkdir "$manager_cgroup" &&
    chown "$uid:$gid" "$manager_cgroup" "$manager_cgroup"/cgroup.{procs,threads,subtree_control} ||
    fail "cannot delegate a cgroup to the user manager"

  (
    echo 0 >"$manager_cgroup/cgroup.procs" || exit 1
    exec setpriv --reuid="$uid" --regid="$gid" --init-groups \
      env -i HOME="$work/home" USER=$user LOGNAME=$user PATH=/usr/local/bin:/usr/bin:/bin \
      XDG_RUNTIME_DIR="$runtime" /usr/lib/systemd/systemd --user
  ) >/dev/null 2>&1 &
  local manager_pid=$!
  wait_until "user manager socket" test -S "$runtime/systemd/private"
  as_user timeout "$deadline_seconds" systemctl --user is-system-running --wait >/dev/null
  unit_is dbus.socket active || fail "the user manager did not start dbus.socket"

  as_user "$work/bin/fake-notification-daemon" --record-file "$out/records" \
    >"$out/fake-daemon.log" 2>&1 &
  wait_until "ready line from the fake notification daemon" grep -qx ready "$out/records"

  local phase
  for phase in installed sandbox-drop-in; do
    echo "== $phase"
    if [ "$phase" = sandbox-drop-in ]; then
      ln -s "$dropin" "$work/home/.config/systemd/user/$unit.d/" &&
        user_ctl daemon-reload || fail "cannot link in $dropin"
    fi
    user_ctl start pellarin-test-session.service || fail "cannot start the stand-in session"
    unit_is graphical-session.target active || fail "graphical-session.target is not active"

    # Nobody has started the service: the call itself must.
    unit_is "$unit" inactive || fail "$unit is $(unit_property "$unit" ActiveState) before the first call"
    [ -z "$(name_owner_pid)" ] || fail "$bus_name has an owner before the first call"
    local reply
    reply=$(portal_call AddNotification 'ssa{sv}' org.example.App "first-$phase" 1 title s "first $phase") ||
      fail "AddNotification through bus activation failed: $reply"
    # The manager learns of the new owner from the bus, maybe after the caller's reply.
    wait_until "active state of $unit after the activating call" unit_is "$unit" active
    local main_pid owner_pid
    main_pid=$(unit_property "$unit" MainPID)
    owner_pid=$(name_owner_pid)
    [ -n "$owner_pid" ] && [ "$main_pid" = "$owner_pid" ] ||
      fail "MainPID of $unit is $main_pid, but $bus_name is owned by pid ${owner_pid:-(none)}"
    [ "$(readlink "/proc/$main_pid/exe")" = "$binary" ] ||
      fail "the unit runs $(readlink "/proc/$main_pid/exe"), not the installed $binary"

    # The sandbox is in force, not only written down.
    local status
    status=$(cat "/proc/$main_pid/status")
    grep -qx $'NoNewPrivs:\t1' <<<"$status" || fail "the service may gain privileges"
    grep -qx $'Seccomp:\t2' <<<"$status" || fail "the service runs without a system call filter"
    # The service raises its soft descriptor limit to the hard one; the filter must let it.
    local nofile
    nofile=$(awk '/^Max open files/ { print $4, $5 }' "/proc/$main_pid/limits")
    [ -n "$nofile" ] && [ "${nofile% *}" = "${nofile#* }" ] ||
      fail "the service's descriptor limit (soft, hard) is ($nofile): the raise did not pass the sandbox"
    local user_ns manager_ns
    user_ns=$(readlink "/proc/$main_pid/ns/user")
    manager_ns=$(readlink "/proc/$manager_pid/ns/user")
    if [ "$phase" = installed ]; then
      [ "$user_ns" = "$manager_ns" ] || fail "the installed unit alone put the service in a user namespace"
    else
      [ "$user_ns" != "$manager_ns" ] || fail "the drop-in did not put the service in a user namespace"
      grep -qx $'CapBnd:\t0000000000000000' <<<"$status" ||
        fail "the service keeps capabilities in its user namespace: $(grep CapBnd <<<"$status")"
      [ "$(readlink "/proc/$main_pid/ns/mnt")" != "$(readlink "/proc/$manager_pid/ns/mnt")" ] ||
        fail "the drop-in did not give the service a mount namespace"
    fi

    wait_until "Notify for \"first $phase\"" record_for "summary=\"first $phase\"" >/dev/null
    local daemon_id
    daemon_id=$(record_for "summary=\"first $phase\"" | sed -n 's/.* -> \([0-9]*\)$/\1/p')
    [ -n "$daemon_id" ] || fail "the Notify for \"first $phase\" got no id: $(record_for "first $phase")"
    reply=$(portal_call RemoveNotification ss org.example.App "first-$phase") ||
      fail "RemoveNotification failed: $reply"
    wait_until "CloseNotification of id $daemon_id" grep -qx "CloseNotification sig=u id=$daemon_id -> ok" "$out/records"

    # A stop is the orderly SIGINT path: the shutdown line, then exit status 0.
    local before
    before=$(stat -c %s "$out/service.log")
    user_ctl stop "$unit" || fail "systemctl --user stop $unit failed"
    unit_is "$unit" inactive || fail "$unit is $(unit_property "$unit" ActiveState) after the stop"
    check_stop "systemctl --user stop" "$before"

    # Started again on the next call.
    reply=$(portal_call AddNotification 'ssa{sv}' org.example.App "second-$phase" 1 title s "second $phase") ||
      fail "AddNotification after the stop failed: $reply"
    wait_until "active state of $unit after the call that followed the stop" unit_is "$unit" active
    [ "$(unit_property "$unit" MainPID)" != "$main_pid" ] || fail "$unit still has the stopped process"
    wait_until "Notify for \"second $phase\"" record_for "summary=\"second $phase\"" >/dev/null

    # Part of the graphical session: it stops with it.
    before=$(stat -c %s "$out/service.log")
    user_ctl stop graphical-session.target || fail "cannot stop graphical-session.target"
    wait_until "stop of $unit with graphical-session.target" unit_is "$unit" inactive
    check_stop "stopping graphical-session.target" "$before"
  done

  # The unit's standard output as shipped: the journal, in plain lines.
  echo "== journal"
  sed -i '/^Standard\(Output\|Error\)=/d' "$work/home/.config/systemd/user/$unit.d/50-test-output.conf" &&
    user_ctl daemon-reload || fail "cannot send the service's output back to the journal"
  reply=$(portal_call AddNotification 'ssa{sv}' org.example.App journal-check 1 title s "journal") ||
    fail "AddNotification with output to the journal failed: $reply"
  wait_until "active state of $unit with its output to the journal" unit_is "$unit" active
  user_ctl stop "$unit" || fail "systemctl --user stop $unit failed"
  wait_until "shutdown line in the journal" journal_has "$shutdown_line"
  # Lines of one stream are stored in order: the earlier ones are there by now.
  journal_has "AddNotification app_id=org.example.App id=journal-check keys=[\"title\"]" ||
    fail "journalctl does not show the AddNotification line as plain text"
  # The report comes from a process so short-lived that journald may find no unit for it
  # any more: look for it in the whole of the user's journal.
  wait_until "exit status 0 in the journal" user_journal_has "stop-post: result=success code=exited status=0"
  # Text, not bytes: a message holding escape sequences is stored as a byte array.
  local messages
  messages=$(as_user journalctl --user -u "$unit" -o json --output-fields=MESSAGE --no-pager)
  if grep -q '"MESSAGE":\[' <<<"$messages"; then
    fail "the journal holds messages as byte arrays:"$'\n'"$messages"
  fi
  as_user journalctl --user -u "$unit" -g 'id=journal-check' --no-pager -q >/dev/null ||
    fail "journalctl -g does not find the AddNotification line"

  # Plain lines: the unit turns the colour codes off.
  if grep -q $'\e' "$out/service.log"; then
    fail "the service wrote escape sequences:"$'\n'"$(grep $'\e' "$out/service.log" | cat -v)"
  fi
  grep -q "  INFO xdg_desktop_portal_pellarin: $online_line" "$out/service.log" ||
    fail "no plain online line in the service's output"

  echo "--- the service's output under the user manager:"
  cat "$out/service.log"
  kill -TERM "$manager_pid"
  wait "$manager_pid"
  echo "the user manager started, served and stopped the installed unit, with and without the drop-in; the journal holds plain lines"
}

# The output the stop added after byte BEFORE: the shutdown line, then the result that
# ExecStopPost= (set up by the test's own drop-in) reports.
check_stop() {
  local how=$1 before=$2 added
  added=$(tail -c +"$((before + 1))" "$out/service.log")
  grep -q "  INFO xdg_desktop_portal_pellarin: $shutdown_line\$" <<<"$added" ||
    fail "no shutdown line after $how; the service wrote:"$'\n'"$added"
  grep -qx "stop-post: result=success code=exited status=0" <<<"$added" ||
    fail "after $how the service did not exit with status 0: $(grep stop-post <<<"$added")"
}

if [ "${1:-}" = --inside ]; then
  inside "$2"
  exit
fi

# --- outside: prerequisites, the install, the namespaces ---------------------------------
for variable in CMAKE_COMMAND BUILD_DIR FAKE_NOTIFICATION_DAEMON SANITIZED; do
  if [ -z "${!variable:-}" ]; then
    echo "user_manager_test: $variable is not set; run this test through ctest" >&2
    exit 2
  fi
done

cannot_run() {
  echo "FAIL: this machine cannot run the test: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] ||
  cannot_run "it needs root, to create namespaces, mounts and a test user inside them (CI runs it as root)"
for tool in unshare setpriv busctl systemctl python3; do
  command -v "$tool" >/dev/null || cannot_run "$tool is not installed (scripts/lib/packages.sh lists the packages)"
done
[ -x /usr/lib/systemd/systemd ] || cannot_run "/usr/lib/systemd/systemd is missing (package systemd)"
[ -f /usr/lib/systemd/user/dbus.socket ] ||
  cannot_run "the user manager has no dbus.socket (package dbus-user-session)"
# Where the manager builds the root of a service's mount namespace, which PID 1 creates at
# boot: systemd 252 names it /run/systemd/unit-root, 257 /run/systemd/mount-rootfs. Read from
# the installed manager's core library rather than assumed.
core_library=$(ldd /usr/lib/systemd/systemd | awk '/libsystemd-core/ { print $3 }')
[ -f "$core_library" ] || cannot_run "ldd finds no libsystemd-core for /usr/lib/systemd/systemd"
namespace_roots=$(grep -aoE '/run/systemd/[a-z-]*root[a-z-]*' "$core_library" | sort -u)
[ -n "$namespace_roots" ] ||
  cannot_run "$core_library names no directory below /run/systemd for a namespace's root"
export namespace_roots
cgroup2_mount=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
[ -n "$cgroup2_mount" ] || cannot_run "no cgroup2 hierarchy is mounted"
own_cgroup=$(sed -n 's/^0:://p' /proc/self/cgroup)

work=$(mktemp -d "${TMPDIR:-/tmp}/pellarin-user-manager-test.XXXXXX") || exit 2
chmod 755 "$work"
cgroup=""
namespace_pid=""
cleanup() {
  if [ -n "$namespace_pid" ] && kill -0 "$namespace_pid" 2>/dev/null; then
    kill -KILL "$namespace_pid"
    wait "$namespace_pid" 2>/dev/null
  fi
  # Innermost first: the user manager made cgroups of its own below the test's.
  if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null ||
      echo "warning: could not remove the test cgroup $cgroup" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# This build, installed as a distribution would, into its prefix.
if ! DESTDIR=$work/root "$CMAKE_COMMAND" --install "$BUILD_DIR" >"$work/install.log" 2>&1; then
  echo "FAIL: cmake --install failed:" >&2
  cat "$work/install.log" >&2
  exit 1
fi
outside_usr=$(find "$work/root" -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside_usr" ] ||
  cannot_run "the build installs outside /usr (e.g. ${outside_usr#"$work/root"}); configure a prefix and a unit directory below /usr"
for installed in libexec/xdg-desktop-portal-pellarin private-users-sandbox.conf; do
  [ -n "$(find "$work/root" -path "*/$installed")" ] || {
    echo "FAIL: the install holds no $installed" >&2
    exit 1
  }
done

# The test user, in copies of the account files that only the namespace sees.
uid=61000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
  uid=$((uid + 1))
done
cp /etc/passwd "$work/passwd" && cp /etc/group "$work/group" || exit 2
echo "pellarin-test:x:$uid:$uid:pellarin test user:$work/home:/bin/sh" >>"$work/passwd"
echo "pellarin-test:x:$uid:" >>"$work/group"
chmod 644 "$work/passwd" "$work/group"

# The user's configuration: a stand-in for the session that binds graphical-session.target
# (which refuses a manual start), and a drop-in of the test's own that sends the service's
# output to a file (without journald, the manager would give it /dev/null) and reports how
# the service ended.
config=$work/home/.config/systemd/user
mkdir -p "$config/$unit.d" "$work/out" "$work/bin"
cat >"$config/pellarin-test-session.service" <<'EOF'
[Unit]
Description=Stand-in for a graphical session
BindsTo=graphical-session.target
Before=graphical-session.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
EOF
{
  echo "[Service]"
  echo "StandardOutput=append:$work/out/service.log"
  echo "StandardError=append:$work/out/service.log"
  # "+": outside the sandbox. Under the drop-in, a second command of the unit could not
  # enter the service's network and IPC namespaces from a user namespace of its own.
  echo "ExecStopPost=+/bin/sh -c 'echo \"stop-post: result=\$\$SERVICE_RESULT code=\$\$EXIT_CODE status=\$\$EXIT_STATUS\"'"
  # The leak check needs ptrace, which the system call filter refuses; the other tests
  # check for leaks.
  if [ "$SANITIZED" = ON ]; then
    echo "Environment=ASAN_OPTIONS=detect_leaks=0"
  fi
} >"$config/$unit.d/50-test-output.conf"
touch "$work/out/service.log" "$work/out/records"
# The test user cannot reach into a build tree below /root, so it runs a copy.
cp "$FAKE_NOTIFICATION_DAEMON" "$work/bin/" || exit 2
chown -R "$uid:$uid" "$work/home" "$work/out"

# The manager needs a cgroup2 subtree of its own: a new cgroup, which the namespace's first
# process enters before it makes the cgroup namespace whose root that cgroup becomes.
cgroup=$cgroup2_mount${own_cgroup%/}/pellarin-user-manager-test.$$
mkdir "$cgroup" || cannot_run "cannot create the cgroup $cgroup"

unshare --mount --pid --fork --kill-child --propagation private -- \
  bash -c 'echo 0 >"$1/cgroup.procs" && exec unshare --cgroup -- bash "$2" --inside "$3"' \
  _ "$cgroup" "$0" "$work" &
namespace_pid=$!
wait "$namespace_pid"
status=$?
namespace_pid=""
exit "$status"
