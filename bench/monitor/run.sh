#!/usr/bin/env bash
# Target changes reaching Prometheus and Caddy, with our own share shown apart.
# Runs in a private network namespace (Caddy's admin endpoint is one per namespace).
# Usage: bench/monitor/run.sh [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build}
runs=${1:-10}
if [ -z "${CORD_BENCH_NETNS:-}" ]; then
  exec env CORD_BENCH_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
agent=
cleanup() { [ -n "$agent" ] && kill "$agent" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/opt" "$work/home"
ln -s /usr/bin/prometheus "$work/opt/prometheus"
ln -s /usr/bin/caddy "$work/opt/caddy"
export HOME=$work/home XDG_DATA_HOME=$work/home XDG_CONFIG_HOME=$work/home
port=18090
"$build/bin/cordhost" -p "$port" -l "$work" -c "$work/none.yml" >/dev/null 2>&1 &
agent=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
"$build/bench/monitor_bench" "$work" "$port" "$runs" 2>"$work/bench.err" || { cat "$work/bench.err" >&2; exit 1; }
