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

# Now and then, with many programs starting at once, Wine ends one before it
# runs, at once and without a word; every test program prints a header first.
# Such a start is tried once more, and said so; any other end is the program's.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for try in 1 2; do
  status=0
  "$wine" "$@" >"$out" 2>&1 || status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$try" -eq 2 ]; then
    cat "$out"
    exit "$status"
  fi
  echo "wine-run.sh: Wine ended $(basename "$1") with status $status before it printed anything; starting it again" >&2
done
