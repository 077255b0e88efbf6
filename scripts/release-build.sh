#!/usr/bin/env bash
# Builds the given targets of the optimised build without sanitizers in
# build-release/, the one folder that the server script, the -O3 check of
# scripts/test.sh, the benchmarks and the session programs share:
#   scripts/release-build.sh FarlinkServer bench_protocol ...
# Every option the folder is used with is set here, whatever an earlier run
# left in its cache, so the commands work in any order. Configure and build
# output is shown as it comes. FARLINK_JOBS sets the parallel jobs (default:
# one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  echo "usage: scripts/release-build.sh TARGET..." >&2
  exit 2
fi
jobs=${FARLINK_JOBS:-$(nproc)}
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFARLINK_SANITIZE=OFF \
  -DFARLINK_BUILD_TESTS=ON -DFARLINK_BUILD_BENCH=ON -DFARLINK_BUILD_FUZZ=OFF
cmake --build build-release -j "$jobs" --target "$@"
