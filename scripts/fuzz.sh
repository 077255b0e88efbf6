#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds.
# FUZZ_SECONDS sets how long each runs (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

shopt -s nullglob
targets=(fuzz/*.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  exit 0
fi

seconds=${FUZZ_SECONDS:-10}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFARLINK_SANITIZE=ON -DFARLINK_BUILD_FUZZ=ON -DFARLINK_BUILD_TESTS=OFF -DFARLINK_BUILD_BENCH=OFF >/dev/null
names=()
for source in "${targets[@]}"; do
  stem=$(basename "$source" .cpp)
  names+=("fuzz_$stem")
done
cmake --build build-fuzz -j "${FARLINK_JOBS:-$(nproc)}" --target "${names[@]}"

export ASAN_OPTIONS=detect_leaks=1
for name in "${names[@]}"; do
  corpus=build-fuzz/corpus/$name
  log=build-fuzz/$name.log
  mkdir -p "$corpus"
  # libFuzzer exits non-zero when it finds a crash, a leak or undefined behaviour.
  if ! build-fuzz/fuzz/"$name" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix=build-fuzz/ "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name: FAILED"
    exit 1
  fi
  echo "$name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') executions clean"
done
