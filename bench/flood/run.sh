#!/usr/bin/env bash
# One address opens 3,000 connections that send half a header and stop; pings from another
# address on fresh connections are timed before and during that flood, against the agent and
# against the manager. Runs in private network and mount namespaces.
# Usage: bench/flood/run.sh [flood connections] [pings]   (BIN: another build's bin folder)
set -Eeuo pipefail
trap 'echo "run.sh: line $LINENO: \"$BASH_COMMAND\" ended with status $?" >&2' ERR
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${CORD_IN_NS:-}" ]; then
  CORD_IN_NS=1 exec "$here/tests/support/cell-namespace.sh" "$0" "$@"
fi
flood=${1:-3000}
pings=${2:-200}
bin=${BIN:-$here/build/bin}
ulimit -n 65536 2>/dev/null || true
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
wait_port() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done
              echo "nothing answered on port $1 within 20 s" >&2; return 1; }

"$bin/cordhost" -p 8090 -l "$work/agent" -c "$work/none.yml" >/dev/null 2>&1 &
pids+=($!)
wait_port 8090
echo "agent (GET /v1/ping):"
"$here/build/bench/flood_bench" 8090 "$flood" "$pings"

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
"$bin/cordhub" -d "$work/data" -l "$work/log" -c "$work/none.yml" >/dev/null 2>&1 &
pids+=($!)
wait_port 8081
echo "manager (GET /v1/ping):"
"$here/build/bench/flood_bench" 8081 "$flood" "$pings"
