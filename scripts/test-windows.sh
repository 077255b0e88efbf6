#!/usr/bin/env bash
# Builds the client's platform, engine and simulated-game layers for Windows
# x64 with MinGW-w64 and runs their tests under Wine, headless, in a Wine
# prefix inside the build folder. Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${FARLINK_JOBS:-$(nproc)}
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/MinGW-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-windows -j "$jobs"

status=0
ctest --test-dir build-windows --output-on-failure -j "$jobs" --timeout 300 || status=$?

# The prefix's wineserver outlives the last program by a few seconds; end it now.
wine=$(sed -n 's/^FARLINK_WINE64:FILEPATH=//p' build-windows/CMakeCache.txt)
if [ -n "$wine" ]; then
  WINEPREFIX=$PWD/build-windows/wine-prefix "$(dirname "$wine")/wineserver64" -k 2>/dev/null || true
fi
exit $status
