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

# Now and then, with many programs starting and ending at once, Wine itself
# fails around a program: it ends one before it runs, at once and without a
# word (every test program prints a header first), or the system's loader
# stops the Wine process as it ends ("Inconsistency detected by ld.so").
# Such a run is tried once more, and said so; any other end is the program's.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for try in 1 2; do
  status=0
  "$wine" "$@" >"$out" 2>&1 || status=$?
  wine_failed=0
  if [ "$status" -ne 0 ]; then
    if [ ! -s "$out" ] || grep -q '^Inconsistency detected by ld\.so' "$out"; then wine_failed=1; fi
  fi
  if [ "$wine_failed" -eq 0 ] || [ "$try" -eq 2 ]; then
    cat "$out"
    exit "$status"
  fi
  cat "$out"
  echo "wine-run.sh: Wine failed around $(basename "$1") (status $status); running it again" >&2
done
