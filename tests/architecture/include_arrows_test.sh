#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# The include arrows of docs/architecture.md hold in src/. Prints every include that breaks one
# and fails.
#   include_arrows_test.sh [SOURCE_DIR]   (default: the src/ next to this script's tests/)
#
# src/log/ has a front (log.hpp: the macros, emit), parts below it (filter, format, escape,
# timestamp, and the output: output, notice, backlog) and event.hpp, the words they share.
# unique_fd.hpp, at the top of src/, is the descriptor owner bus/ and log/ share.
#
# src/bus/ has a top level of vocabulary (handles, connection, message, values, errors, Result,
# Task) and rooms by role: wire/ (message bodies), session/ (getting onto the bus, the loop),
# server/ (answering calls), client/ (making calls). main.cpp and service.cpp wire the rooms
# together; nothing else does.
set -uo pipefail

src=${1:-$(dirname "$0")/../../src}
cd "$src" || exit 2

failed=0

# includes PATH... : every include as "file:line:target", from the C++ files under PATH.
includes() {
  grep -rnHE --include='*.cpp' --include='*.hpp' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$@" 2>/dev/null |
    sed -E 's/^([^:]+:[0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">].*/\1:\2/'
}

# report WHY: each "file:line:target" line on standard input breaks the arrow WHY. Fed by a
# process substitution, not a pipe, so that `failed` is set in this shell.
report() {
  local why=$1 hit
  while IFS= read -r hit; do
    echo "src/${hit#./}: $why"
    failed=1
  done
}

# forbid WHY PATTERN PATH...: no include under PATH names a target matching PATTERN (an
# extended regular expression, matched against the whole target).
forbid() {
  local why=$1 pattern=$2
  shift 2
  report "$why" < <(includes "$@" | grep -E ":[0-9]+:($pattern)\$")
}

# Files directly in src/bus/, not in its rooms.
bus_top=$(find bus -maxdepth 1 \( -name '*.cpp' -o -name '*.hpp' \) | sort)

# <systemd/...> only in src/bus/, and there only in sources and in wire/'s headers (which only
# bus/ sources include): every other header declares the sd-bus types it names.
forbid 'only src/bus/ may include <systemd/...>' 'systemd/.*' $(find . -path ./bus -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
forbid 'a header of src/bus/ includes <systemd/...> only in wire/' 'systemd/.*' $(find bus -name '*.hpp' -not -path 'bus/wire/*' | sort)

forbid 'src/log/ may include neither bus/ nor notification/' '(bus|notification)/.*' log
# log/ runs one way: the front (log.hpp, log.cpp) -> the parts -> event.hpp, the words they share.
forbid 'the parts of src/log/ include event.hpp, never log.hpp' 'log/log\.hpp' $(find log \( -name '*.cpp' -o -name '*.hpp' \) -not -name 'log.?pp' | sort)
# The output (output, notice, backlog) takes finished lines: it sees nothing of the front, the
# filter or the formatter, and says what it has to say through the warnings the program installs.
report 'the output of src/log/ includes only output, notice and backlog of log/' \
  < <(includes log/output.* log/notice.* log/backlog.* | grep -E ':[0-9]+:log/' |
        grep -vE ':[0-9]+:log/(output|notice|backlog)\.hpp$')
# The descriptor owner is shared by bus/ and log/: it includes nothing of the project.
forbid 'unique_fd.hpp includes nothing of the project' '.*\.hpp' unique_fd.hpp
# os/ wraps the C library for everyone else: it needs no one.
forbid 'src/os/ includes nothing of src/ but itself' '(bus|log|notification|text)/.*|startup_error\.hpp|service\.hpp|unique_fd\.hpp' os
forbid 'src/bus/ may include neither notification/ nor service.hpp' 'notification/.*|service\.hpp' bus

# The top level is the vocabulary every room shares: it includes no room.
# shellcheck disable=SC2086
forbid 'the top level of src/bus/ includes no room' 'bus/[^/]+/.*' $bus_top
# wire/ reads and writes bodies: the top level is all it needs.
forbid 'src/bus/wire/ includes only the top level of bus/ (and itself)' 'bus/(session|server|client)/.*|log/.*' bus/wire
# Serving and calling never meet; getting onto the bus is the entry point's business.
forbid 'src/bus/server/ includes neither client/ nor session/' 'bus/(client|session)/.*' bus/server
forbid 'src/bus/client/ includes neither server/ nor session/' 'bus/(server|session)/.*' bus/client
forbid 'src/bus/session/ includes neither server/ nor client/' 'bus/(server|client)/.*' bus/session
# The portal sees values, the server's interface, the client, Result and Task: no wire, no
# session, no handles.
report 'src/notification/ sees of bus/ only values, connection, Result, Task, server/interface.hpp, server/error_names.hpp and client/' \
  < <(includes notification | grep -E ':[0-9]+:bus/' |
        grep -vE ':[0-9]+:bus/((values|connection|result|task)\.hpp|server/(interface|error_names)\.hpp|client/.*)$')

if [ "$failed" -eq 0 ]; then
  echo "include arrows hold"
fi
exit "$failed"
