#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for FUZZ_SECONDS.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-fuzz
secs=${FUZZ_SECONDS:-20}
CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORD_FUZZ=ON -DCORD_TESTS=OFF -DCORD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers
status=0
while read -r name corpus; do
  [ -n "$name" ] || continue
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${secs}s"
  if ! (cd "$work" && "$build/fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
          "$work" >"$work.log" 2>&1); then
    echo "fuzz: $name FAILED"; tail -50 "$work.log"; status=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$work.log" | tail -1
  fi
  rm -rf "$work" "$work.log"
done < "$build/fuzzers.txt"
exit $status
