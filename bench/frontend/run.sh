#!/usr/bin/env bash
# The cell page with N registered hosts (default 1,000) in headless chromium; see cell.mjs.
# Usage: bench/frontend/run.sh [hosts] [scrape interval, s]   (BIN: another build's bin folder)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
exec unshare -m -n -p -f --kill-child --mount-proc node "$here/bench/frontend/cell.mjs" "${BIN:-$here/build/bin}" "${1:-1000}" "${2:-300}"
