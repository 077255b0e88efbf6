#!/usr/bin/env bash
# Runs a Windows program under Wine without a display:
#   wine-run.sh <prefix folder> <wine loader> <program> [arguments...]
# The prefix folder is created on first use (one process at a time creates
# it, the others wait). The program's exit code is this script's.
set -euo pipefail

prefix=$(realpath -m "$1")
wine=$2
shift 2

export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko installers, no desktop integration.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

ready=$prefix/.ready
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1
      touch "$ready"
    fi
  ) 9>"$prefix.lock"
fi

exec "$wine" "$@"
