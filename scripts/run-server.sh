#!/usr/bin/env bash
# Installs what is missing, builds a release FarlinkServer and runs it with its
# defaults. It reads and writes config.json in build-release/, where its logs
# and mods folders also live.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFARLINK_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target FarlinkServer
cd build-release
exec ./FarlinkServer
