#!/bin/sh
# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Runs a command with the test's directories as the front end's system-wide places, in a
# private mount namespace, so that nothing outside it changes:
#   in_portal_places.sh ETC_DIR SHARE_DIR COMMAND [ARG...]
# ETC_DIR is seen as /etc/xdg-desktop-portal, SHARE_DIR as /usr/share/xdg-desktop-portal.
# The command keeps this process's pid (every step execs). Root makes the namespace directly;
# another user mounts as root of a user namespace of its own, then runs the command as itself
# again (in a nested user namespace), as the bus checks that it is who it says.
set -eu

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private -- sh "$0" --inside "" "$@"
  fi
  exec unshare --user --map-root-user --mount --propagation private -- \
    sh "$0" --inside "$(id -u):$(id -g)" "$@"
fi
shift
user=$1
shift
etc_dir=$1 share_dir=$2
shift 2

# Shows SOURCE at TARGET. A missing TARGET is added to its parent by an overlay whose upper
# layer (below SOURCE's parent) holds nothing but the empty mount point.
place() {
  source=$1 target=$2
  if [ ! -d "$target" ]; then
    layers=$(dirname "$source")/layers-$(basename "$source")
    mkdir -p "$layers/upper/$(basename "$target")" "$layers/work"
    mount -t overlay overlay \
      -o "lowerdir=$(dirname "$target"),upperdir=$layers/upper,workdir=$layers/work" \
      "$(dirname "$target")"
  fi
  mount --bind "$source" "$target"
}
place "$etc_dir" /etc/xdg-desktop-portal
place "$share_dir" /usr/share/xdg-desktop-portal
if [ -n "$user" ]; then
  exec unshare --user --map-user="${user%:*}" --map-group="${user#*:}" -- "$@"
fi
exec "$@"
