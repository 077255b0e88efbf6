#!/usr/bin/env bash
# Installs the Debian packages Farlink builds against. Safe to run repeatedly:
# when everything is already present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsnappy-dev libluajit2-5.1-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libcpp-httplib-dev libtsl-hopscotch-map-dev libmimalloc-dev libuv1-dev
  libssl-dev libenet-dev openssl
  # The benchmarks' protobuf baseline.
  libprotobuf-dev protobuf-compiler
  # The Windows build: MinGW-w64 (posix thread model), GoogleTest's sources, Wine.
  g++-mingw-w64-x86-64-posix googletest wine64
  # .ci/run: `ip`, which brings up loopback in the tests' network namespace.
  iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Another apt run may hold the package lock for a while; wait for it.
$SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
