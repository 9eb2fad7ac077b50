#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Installs the build tree with DESTDIR into its configured prefix and checks what a
# distribution would package: exactly the expected files, paths inside them that point at the
# installed binary of that prefix, an activation file and a systemd unit that agree, and a
# manual page that groff renders without warnings. An install under another prefix
# (cmake --install --prefix) must be refused before it copies anything, as the files would
# name the configured prefix. Also checks the build-tree portal and activation files that
# other tests hand to xdg-desktop-portal and to a private bus.
#
# Set by CTest (data/CMakeLists.txt): CMAKE_COMMAND, BUILD_DIR, GROFF,
# BUILT_BINARY, BUILD_TREE_ACTIVATION_FILE, BUILD_TREE_PORTAL_FILE, PREFIX, LIBEXECDIR, DATADIR,
# MANDIR, UNIT_DIR and SYSTEMD_ANALYZE (both empty: no unit), SANDBOX_DROPIN and
# SANDBOX_DROPIN_SOURCE (the unit's inactive drop-in: installed path and source), USE_IN
# (desktop names separated by commas; empty: no UseIn=).
set -uo pipefail

for variable in CMAKE_COMMAND BUILD_DIR GROFF SYSTEMD_ANALYZE BUILT_BINARY BUILD_TREE_ACTIVATION_FILE \
                BUILD_TREE_PORTAL_FILE PREFIX LIBEXECDIR DATADIR MANDIR UNIT_DIR SANDBOX_DROPIN \
                SANDBOX_DROPIN_SOURCE USE_IN; do
  if [ -z "${!variable+set}" ]; then
    echo "install_layout_test: $variable is not set; run this test through ctest" >&2
    exit 2
  fi
done

readonly bus_name=org.freedesktop.impl.portal.desktop.pellarin
readonly unit_name=xdg-desktop-portal-pellarin.service

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/pellarin-install-test.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

# The text a file must hold, compared whole; a difference is shown as a diff.
expect_content() {
  local file=$1 expected=$2
  if [ ! -f "$file" ]; then
    fail "$file does not exist"
    return
  fi
  local difference
  if ! difference=$(diff -u --label expected --label "$file" <(printf '%s' "$expected") "$file"); then
    fail "$file does not hold the expected text:"$'\n'"$difference"
  fi
}

# The value of KEY=, which must occur exactly once in FILE.
single_value() {
  local file=$1 key=$2 values count
  values=$(grep -E "^${key}=" "$file" | cut -d= -f2-)
  count=$(grep -cE "^${key}=" "$file")
  if [ "$count" -ne 1 ]; then
    fail "$file has $count $key= lines, expected exactly one"
  fi
  printf '%s' "$values"
}

expect_value() {
  local file=$1 key=$2 expected=$3 actual
  actual=$(single_value "$file" "$key")
  if [ "$actual" != "$expected" ]; then
    fail "$file: $key=$actual, expected $key=$expected"
  fi
}

# Every KEY= line of FILE, in order, one per line.
expect_values() {
  local file=$1 key=$2 expected=$3 actual
  actual=$(grep -E "^${key}=" "$file" | cut -d= -f2-)
  if [ "$actual" != "$expected" ]; then
    fail "$file: $key= lines read \"${actual//$'\n'/\", \"}\", expected \"${expected//$'\n'/\", \"}\""
  fi
}

expect_mode() {
  local file=$1 expected=$2 actual
  [ -e "$file" ] || return 0 # reported by the file-set check
  actual=$(stat -c %a "$file")
  if [ "$actual" != "$expected" ]; then
    fail "$file has mode $actual, expected $expected"
  fi
}

portal_text() {
  printf '[portal]\nDBusName=%s\nInterfaces=org.freedesktop.impl.portal.Notification;\n' "$bus_name"
  if [ -n "$USE_IN" ]; then
    printf 'UseIn=%s;\n' "${USE_IN//,/;}"
  fi
}

# A configured directory as installed under PREFIX: relative ones are below the prefix.
installed_dir() {
  local prefix=$1 dir=$2
  case $dir in
    /*) printf '%s' "$dir" ;;
    *) printf '%s/%s' "$prefix" "$dir" ;;
  esac
}

check_install() {
  local prefix=$1 root=$work/root${1//\//-}
  echo "== cmake --install --prefix $prefix, DESTDIR=$root"

  if ! DESTDIR=$root "$CMAKE_COMMAND" --install "$BUILD_DIR" --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "cmake --install --prefix $prefix failed:"$'\n'"$(cat "$work/install.log")"
    return
  fi

  local exec portal activation man unit="" dropin=""
  exec=$(installed_dir "$prefix" "$LIBEXECDIR")/xdg-desktop-portal-pellarin
  portal=$(installed_dir "$prefix" "$DATADIR")/xdg-desktop-portal/portals/pellarin.portal
  activation=$(installed_dir "$prefix" "$DATADIR")/dbus-1/services/$bus_name.service
  man=$(installed_dir "$prefix" "$MANDIR")/man8/xdg-desktop-portal-pellarin.8
  local data_files=("$portal" "$activation" "$man")
  if [ -n "$UNIT_DIR" ]; then
    unit=$(installed_dir "$prefix" "$UNIT_DIR")/$unit_name
    dropin=$(installed_dir "$prefix" "$SANDBOX_DROPIN")
    data_files+=("$unit" "$dropin")
  fi

  # Exactly these files, nothing else.
  local expected actual
  expected=$(printf '%s\n' "$exec" "${data_files[@]}" | sort)
  actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\.||' | sort)
  if [ "$expected" != "$actual" ]; then
    local missing unexpected
    missing=$(comm -23 <(printf '%s\n' "$expected") <(printf '%s\n' "$actual"))
    unexpected=$(comm -13 <(printf '%s\n' "$expected") <(printf '%s\n' "$actual"))
    fail "installed files differ from the expected set"$'\n'"  missing:"$'\n'"${missing:-    (none)}"$'\n'"  unexpected:"$'\n'"${unexpected:-    (none)}"
  fi

  # cmake's install manifest is what "xargs rm < install_manifest.txt" uninstalls.
  local manifest
  manifest=$(sed "s|^$root||" "$BUILD_DIR/install_manifest.txt" | sort)
  if [ "$manifest" != "$expected" ]; then
    fail "install_manifest.txt does not list exactly the installed files:"$'\n'"$(cat "$BUILD_DIR/install_manifest.txt")"
  fi

  if [ ! -x "$root$exec" ]; then
    fail "$exec is not an executable file in the installed tree"
  fi
  expect_mode "$root$exec" 755
  local file
  for file in "${data_files[@]}"; do
    expect_mode "$root$file" 644
  done

  expect_content "$root$portal" "$(portal_text)"$'\n'

  # The activation file starts the installed binary; with a unit, through systemd.
  local activation_text
  activation_text=$(printf '[D-BUS Service]\nName=%s\nExec=%s\n' "$bus_name" "$exec")
  if [ -n "$unit" ]; then
    activation_text+=$'\n'"SystemdService=$unit_name"
  fi
  expect_content "$root$activation" "$activation_text"$'\n'
  if [ -f "$root$activation" ]; then
    expect_value "$root$activation" Exec "$exec"
    if [ -n "$unit" ]; then
      expect_value "$root$activation" SystemdService "$(basename "$unit")"
    elif grep -q '^SystemdService=' "$root$activation"; then
      fail "$activation names a systemd unit, but no unit is installed"
    fi
  fi

  if [ -n "$unit" ] && [ -f "$root$unit" ]; then
    expect_value "$root$unit" ExecStart "$exec"
    expect_value "$root$unit" Type dbus
    expect_value "$root$unit" BusName "$bus_name"
    expect_value "$root$unit" PartOf graphical-session.target
    expect_value "$root$unit" After graphical-session.target
    expect_value "$root$unit" Slice session.slice
    # Plain lines for the journal, SIGINT for an orderly stop, and the sandbox that an
    # unprivileged manager applies everywhere.
    expect_value "$root$unit" Environment NO_COLOR=1
    expect_value "$root$unit" KillSignal SIGINT
    local key
    for key in NoNewPrivileges LockPersonality MemoryDenyWriteExecute RestrictRealtime \
               RestrictSUIDSGID RestrictNamespaces; do
      expect_value "$root$unit" "$key" yes
    done
    expect_value "$root$unit" SystemCallArchitectures native
    expect_value "$root$unit" RestrictAddressFamilies AF_UNIX
    expect_values "$root$unit" SystemCallFilter $'@system-service\n~@privileged @resources'
    expect_value "$root$unit" SystemCallErrorNumber EPERM
    expect_value "$root$unit" KeyringMode private
    expect_value "$root$unit" UMask 0077
    # Options that need a user namespace belong in the drop-in only: in the unit they
    # would stop the service from starting where user namespaces are not allowed.
    for key in PrivateUsers CapabilityBoundingSet ProtectSystem ProtectHome PrivateTmp \
               PrivateDevices PrivateNetwork ProtectProc ProcSubset; do
      if grep -qE "^${key}=" "$root$unit"; then
        fail "$unit sets $key=, which needs a user namespace; it belongs in the drop-in"
      fi
    done
    local sections
    sections=$(grep -E '^\[' "$root$unit" | tr '\n' ' ')
    if [ "$sections" != "[Unit] [Service] " ]; then
      fail "$unit has the sections ${sections:-(none)}; expected [Unit] [Service] and no [Install] (the unit is bus-activated)"
    fi
  fi

  if [ -n "$dropin" ] && [ -f "$root$dropin" ]; then
    check_dropin "$root$dropin"
  fi

  if [ -n "$unit" ] && [ -f "$root$unit" ]; then
    verify_unit "$root$unit" "$root$(installed_dir "$prefix" "$MANDIR")" ""
    if [ -f "$root$dropin" ]; then
      verify_unit "$root$unit" "$root$(installed_dir "$prefix" "$MANDIR")" "$root$dropin"
    fi
    if ! grep -qF "$dropin" "$root$unit"; then
      fail "$unit does not name the drop-in $dropin"
    fi
  fi

  # Nothing installed may name the staging root.
  local leaking
  leaking=$(grep -rlF "$root" "$root")
  if [ -n "$leaking" ]; then
    fail "installed files contain the DESTDIR path $root:"$'\n'"$leaking"
  fi

  check_manual_page "$root$man" "$exec" "$portal" "$activation" "$unit" "$dropin"
}

# systemd's own check of the unit, with DROPIN (if given) in its drop-in directory: unknown
# keys, bad values, a Documentation= page that man cannot find. The binary is not installed
# for real, so the copy that is checked starts the built one instead.
verify_unit() {
  local unit=$1 man_dir=$2 dropin=$3 dir=$work/verify
  rm -rf "$dir" && mkdir -p "$dir/runtime" && chmod 700 "$dir/runtime"
  sed "s|^ExecStart=.*|ExecStart=$BUILT_BINARY|" "$unit" >"$dir/$unit_name"
  if [ -n "$dropin" ]; then
    mkdir "$dir/$unit_name.d" && cp "$dropin" "$dir/$unit_name.d/"
  fi
  local output
  if ! output=$(cd "$dir" && XDG_RUNTIME_DIR=$dir/runtime MANPATH=$man_dir \
                "$SYSTEMD_ANALYZE" --user verify "$dir/$unit_name" 2>&1) || [ -n "$output" ]; then
    fail "systemd-analyze --user verify rejects $unit${dropin:+ with $dropin}:"$'\n'"$output"
  fi
}

# The inactive drop-in: installed as shipped; a [Service] section only, with the user
# namespace that its other options need, and the home directories read-only rather than
# hidden (hiding them would hide /run/user and the session bus).
check_dropin() {
  local dropin=$1
  if ! cmp -s "$SANDBOX_DROPIN_SOURCE" "$dropin"; then
    fail "$dropin differs from $SANDBOX_DROPIN_SOURCE"
  fi
  local sections
  sections=$(grep -E '^\[' "$dropin" | tr '\n' ' ')
  if [ "$sections" != "[Service] " ]; then
    fail "$dropin has the sections ${sections:-(none)}; expected [Service] only"
  fi
  expect_value "$dropin" PrivateUsers yes
  expect_value "$dropin" CapabilityBoundingSet ""
  expect_value "$dropin" ProtectSystem strict
  expect_value "$dropin" ProtectHome read-only
}

check_manual_page() {
  local page=$1 exec=$2
  shift 2
  [ -f "$page" ] || return 0 # reported by the file-set check

  if grep -nE '@[A-Za-z_]+@' "$page" >"$work/placeholders"; then
    fail "$page still holds template references:"$'\n'"$(cat "$work/placeholders")"
  fi

  # Every warning but those of the "break" category: a line that holds a long name, which is
  # never hyphenated, may not fill to the margin, depending on the width and the prefix.
  local warnings
  warnings=$(LC_ALL=C.UTF-8 "$GROFF" -man -Tutf8 -ww -Wbreak -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    fail "groff warns about $page:"$'\n'"$warnings"
  fi

  # A hyphenated path, bus name, method name or option would be printed with a hyphen that is
  # not in it; ordinary words may be hyphenated. Each word broken with a hyphen (U+2010) at the
  # end of a line, joined again, must not look like a name: no ".", "/", "_", "=", "@" or ":"
  # inside, no capital after its first letter. At several widths, as MANWIDTH gives them.
  local width hyphenated
  for width in 78 60 40; do
    hyphenated=$(LC_ALL=C.UTF-8 "$GROFF" -man -Tutf8 -P-cbou -rLL="${width}n" "$page" 2>/dev/null |
      awk -v hyphen=$'\xe2\x80\x90' '
        broken != "" { word = broken $1; broken = "" }
        word != "" {
          if (word ~ /[A-Za-z0-9][.\/_=@:][A-Za-z0-9]/ || word ~ /^[^A-Za-z]*[A-Za-z][a-z]*[A-Z]/)
            print "line " NR ": " word
          word = ""
        }
        index($0, hyphen) && substr($0, length($0) - length(hyphen) + 1) == hyphen {
          broken = substr($NF, 1, length($NF) - length(hyphen))
        }')
    if [ -n "$hyphenated" ]; then
      fail "$page hyphenates names at the end of a line at width $width:"$'\n'"$hyphenated"
    fi
  done

  # Plain text, one line per paragraph, no hyphenation: paths can be matched whole.
  local text
  text=$(LC_ALL=C.UTF-8 "$GROFF" -man -Tascii -P-cbou -rLL=500n -rHY=0 "$page" 2>/dev/null)
  local heading
  for heading in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" SIGNALS FILES "SEE ALSO"; do
    if ! grep -qx "$heading" <<<"$text"; then
      fail "$page has no section $heading"
    fi
  done
  local synopsis
  synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<<"$text" | sed -n 2p | sed 's/^ *//')
  if [ "$synopsis" != "$exec" ]; then
    fail "$page: SYNOPSIS reads \"$synopsis\", expected the installed binary $exec"
  fi
  local files path
  files=$(sed -n '/^FILES$/,/^SEE ALSO$/p' <<<"$text")
  for path in "$exec" "$@"; do
    [ -n "$path" ] || continue
    if ! grep -qx " *${path//./\\.}" <<<"$files"; then
      fail "$page: FILES does not list $path; it reads:"$'\n'"$files"
    fi
  done
  local variable
  for variable in DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR PELLARIN_LOG NO_COLOR PELLARIN_BACKTRACE; do
    if ! sed -n '/^ENVIRONMENT$/,/^EXIT STATUS$/p' <<<"$text" | grep -qx " *$variable"; then
      fail "$page: ENVIRONMENT does not describe $variable"
    fi
  done
}

check_build_tree() {
  echo "== build-tree files"
  if [ ! -x "$BUILT_BINARY" ]; then
    fail "the built binary $BUILT_BINARY is missing; build before running the tests"
  fi
  # Started straight from a test bus's <servicedir>: the built binary, never systemd.
  expect_content "$BUILD_TREE_ACTIVATION_FILE" \
    "$(printf '[D-BUS Service]\nName=%s\nExec=%s\n' "$bus_name" "$BUILT_BINARY")"$'\n'
  expect_content "$BUILD_TREE_PORTAL_FILE" "$(portal_text)"$'\n'
}

# The refusal names both ways out, and nothing, not even the binary, is copied before it.
check_other_prefix_refused() {
  local prefix=$PREFIX/other root=$work/refused
  echo "== cmake --install --prefix $prefix (configured: $PREFIX)"
  if DESTDIR=$root "$CMAKE_COMMAND" --install "$BUILD_DIR" --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "cmake --install --prefix $prefix succeeded; the files would name $PREFIX"
  fi
  # cmake wraps long messages: compare with the lines joined.
  local needle said
  said=$(tr -s ' \n' '  ' <"$work/install.log")
  for needle in "configured for the prefix $PREFIX," "-DCMAKE_INSTALL_PREFIX=$prefix;" DESTDIR; do
    if [[ $said != *"$needle"* ]]; then
      fail "the refusal does not say \"$needle\":"$'\n'"$(cat "$work/install.log")"
    fi
  done
  if [ -e "$root" ]; then
    fail "the refused install copied files:"$'\n'"$(cd "$root" && find . -type f)"
  fi
}

check_build_tree
check_install "$PREFIX"
check_other_prefix_refused

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all install checks passed"
