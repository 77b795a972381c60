#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then a short run of each fuzzer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
"$here/scripts/build.sh"
(cd "$here/build" && ctest --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-})
FUZZ_SECONDS=${FUZZ_SECONDS:-20} "$here/scripts/fuzz.sh"
