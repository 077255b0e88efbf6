#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the client's
# Windows layers with MinGW-w64 and runs their tests under Wine; then a short
# fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# FARLINK_JOBS sets the parallel jobs of the builds and tests (default: one per core).
jobs=${FARLINK_JOBS:-$(nproc)}
export FARLINK_JOBS=$jobs
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFARLINK_SANITIZE=ON \
  -DFARLINK_BUILD_TESTS=ON -DFARLINK_BUILD_BENCH=ON -DFARLINK_BUILD_FUZZ=OFF
cmake --build build-test -j "$jobs"

# allocator_may_return_null: code under test handles refused allocations itself.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300

# The optimiser must not turn scrambled texts back into plain ones: the same
# check on an -O3 build of the plug-in library alone.
scripts/release-build.sh Farlink plain_text_check
ctest --test-dir build-release --output-on-failure -R '^engine\.ScrambledTexts'

scripts/test-windows.sh

scripts/fuzz.sh
