#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# The include arrows of docs/architecture.md hold in src/: only bus/ includes <systemd/...>;
# log/ includes neither bus/ nor notification/; bus/ includes neither notification/ nor the
# start-up code (service.*). Prints every include that breaks one and fails.
#   include_arrows_test.sh [SOURCE_DIR]   (default: the src/ next to this script's tests/)
set -uo pipefail

src=${1:-$(dirname "$0")/../../src}
cd "$src" || exit 2

failed=0
# forbid DIRECTORY PATTERN WHY [GREP OPTION...]: an include in DIRECTORY whose target matches
# the extended regular expression PATTERN breaks an arrow.
forbid() {
  local directory=$1 pattern=$2 why=$3 hit
  shift 3
  while IFS= read -r hit; do
    echo "src/${hit#./}: $why"
    failed=1
  done < <(grep -rnHE --include='*.cpp' --include='*.hpp' "$@" \
             "^[[:space:]]*#[[:space:]]*include[[:space:]]*$pattern" "$directory")
}

forbid . '<systemd/' 'only src/bus/ may include <systemd/...>' --exclude-dir=bus
forbid log '"(bus|notification)/' 'src/log/ may include neither bus/ nor notification/'
forbid bus '"(notification/|service\.hpp)' 'src/bus/ may include neither notification/ nor service.hpp'

if [ "$failed" -eq 0 ]; then
  echo "include arrows hold"
fi
exit "$failed"
