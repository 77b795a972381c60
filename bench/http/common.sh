# Shared by the HTTP benchmarks: a work directory and the processes to stop at exit, a free
# port, waiting for a port, and wrk's request rate. Sourced after `set -euo pipefail`.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${CORDHOST:-$here/build/bin/cordhost}
work=$(mktemp -d)
ulimit -n 65536 2>/dev/null || true
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 20000)); }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
rps() { awk '/Requests\/sec/ {print $2}'; }
