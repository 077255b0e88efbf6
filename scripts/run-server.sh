#!/usr/bin/env bash
# Installs what is missing, builds a release FarlinkServer and runs it with its
# defaults. It reads and writes config.json in build-release/, where its logs
# and mods folders also live; the empty mods folder is made before the first
# start. The first build compiles the server's libraries and shows its
# progress; later runs rebuild only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
echo "Building FarlinkServer in build-release/ (the first build takes a few minutes)"
scripts/release-build.sh FarlinkServer
mkdir -p build-release/mods
cd build-release
exec ./FarlinkServer
