#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Each rule of include_arrows_test.sh catches an include that breaks it: a copy of src/ gets
# one planted include at a time, and the arrow test must fail naming that file and that rule.
# The untouched copy must pass.
#   include_arrows_planted_test.sh [SOURCE_DIR]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${1:-$here/../../src}" && pwd)
arrows=$here/include_arrows_test.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
cp -r "$src" "$work/clean"
if ! out=$(bash "$arrows" "$work/clean"); then
  echo "the untouched tree breaks an arrow:"
  echo "$out"
  failed=1
fi

# file|include line|the rule's words in the report
cases=(
  'main.cpp|#include <systemd/sd-bus.h>|only src/bus/ may include <systemd/...>'
  'bus/connection.hpp|#include <systemd/sd-bus.h>|a header of src/bus/ includes <systemd/...> only in wire/'
  'log/log.cpp|#include "bus/values.hpp"|src/log/ may include neither'
  'log/filter.hpp|#include "log/log.hpp"|the parts of src/log/ include event.hpp, never log.hpp'
  'log/escape.cpp|#include "log/log.hpp"|the parts of src/log/ include event.hpp, never log.hpp'
  'log/output.cpp|#include "log/format.hpp"|the output of src/log/ includes only output, notice and backlog'
  'log/notice.hpp|#include "log/log.hpp"|the output of src/log/ includes only output, notice and backlog'
  'log/backlog.cpp|#include "log/event.hpp"|the output of src/log/ includes only output, notice and backlog'
  'unique_fd.hpp|#include "bus/handle.hpp"|unique_fd.hpp includes nothing of the project'
  'os/errno_text.cpp|#include "log/log.hpp"|src/os/ includes nothing of src/ but itself'
  'os/stack_frames.hpp|#include "startup_error.hpp"|src/os/ includes nothing of src/ but itself'
  'bus/error.cpp|#include "notification/portal.hpp"|src/bus/ may include neither notification/'
  'bus/result.hpp|#include "bus/wire/signature.hpp"|the top level of src/bus/ includes no room'
  'bus/handle.cpp|#include "bus/session/event_loop.hpp"|the top level of src/bus/ includes no room'
  'bus/wire/signature.cpp|#include "bus/server/interface.hpp"|src/bus/wire/ includes only the top level'
  'bus/wire/message_io.hpp|#include "log/log.hpp"|src/bus/wire/ includes only the top level'
  'bus/server/object_server.cpp|#include "bus/client/method_call.hpp"|src/bus/server/ includes neither'
  'bus/server/interface.hpp|#include "bus/session/event_loop.hpp"|src/bus/server/ includes neither'
  'bus/client/name_owner.cpp|#include "bus/server/incoming_call.hpp"|src/bus/client/ includes neither'
  'bus/client/method_call.hpp|#include "bus/session/connect.hpp"|src/bus/client/ includes neither'
  'bus/session/connect.cpp|#include "bus/server/object_server.hpp"|src/bus/session/ includes neither'
  'bus/session/event_loop.hpp|#include "bus/client/name_owner.hpp"|src/bus/session/ includes neither'
  'notification/registry.cpp|#include "bus/wire/message_io.hpp"|src/notification/ sees of bus/ only'
  'notification/portal.hpp|#include "bus/session/event_loop.hpp"|src/notification/ sees of bus/ only'
  'notification/notifier_proxy.cpp|#include "bus/handle.hpp"|src/notification/ sees of bus/ only'
  'notification/portal_interface.cpp|#include "bus/server/object_server.hpp"|src/notification/ sees of bus/ only'
)

planted=$work/clean
for entry in "${cases[@]}"; do
  IFS='|' read -r file line rule <<<"$entry"
  if [ ! -f "$planted/$file" ]; then
    echo "no file src/$file to plant in"
    failed=1
    continue
  fi
  cp "$planted/$file" "$work/saved"
  echo "$line" >>"$planted/$file"
  if out=$(bash "$arrows" "$planted"); then
    echo "not caught: $line in src/$file"
    failed=1
  elif ! grep -F "src/$file:" <<<"$out" | grep -qF "$rule"; then
    echo "caught, but not as \"$rule\" in src/$file: $line"
    echo "$out"
    failed=1
  else
    echo "caught: $out"
  fi
  cp "$work/saved" "$planted/$file"
done

if [ "$failed" -eq 0 ]; then
  echo "every arrow catches its planted include"
fi
exit "$failed"
