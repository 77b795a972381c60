#!/usr/bin/env bash
# Times GET /v1/core/topology against the bare lstopo run it wraps, and GET /v1/core/processes
# on a host with extra sleeping processes, in one run. Prints each figure beside its peer.
#   observe.sh [BIN_DIR] [EXTRA_SLEEPERS]
# BIN_DIR holds cordhost with lstopo, cxl and numastat beside it (default: build/bin).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$here/build/bin}
sleepers=${2:-500}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/deps.sh installs it)"; exit 1; }
command -v curl >/dev/null || { echo "curl is needed"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null || true
  [ -n "${agent:-}" ] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(( 20000 + RANDOM % 20000 ))
"$bin/cordhost" -p "$port" -l "$work" -c "$work/none.yml" >/dev/null 2>&1 &
agent=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/v1/ping" && break
  sleep 0.1
done
url=http://127.0.0.1:$port/v1/core
curl -sf -o /dev/null "$url/topology" || { echo "GET /v1/core/topology fails:"; curl -s "$url/topology"; exit 1; }

mean() { awk -F, 'NR > 1 { printf "%.1f", $2 * 1000 }' "$1"; }

hyperfine -N --warmup 3 --runs 40 --export-csv "$work/lstopo.csv" \
  "$bin/lstopo --of xml --no-caches --whole-io --allow all" >/dev/null
hyperfine -N --warmup 3 --runs 40 --export-csv "$work/topo.csv" \
  "curl -sf -o /dev/null $url/topology" >/dev/null
hyperfine -N --warmup 3 --runs 40 --export-csv "$work/ping.csv" \
  "curl -sf -o /dev/null http://127.0.0.1:$port/v1/ping" >/dev/null
t_lstopo=$(mean "$work/lstopo.csv")
t_topo=$(mean "$work/topo.csv")
t_ping=$(mean "$work/ping.csv")
echo "bare lstopo                  ${t_lstopo} ms"
echo "GET /v1/core/topology        ${t_topo} ms (curl included; GET /v1/ping takes ${t_ping} ms the same way)"
awk -v a="$t_topo" -v b="$t_lstopo" -v p="$t_ping" 'BEGIN {
  printf "ratio                        %.2f with curl, %.2f without the request cost of a ping (aim: at most 1.30)\n", a / b, (a - p) / b }'

for _ in $(seq "$sleepers"); do
  sleep 3600 &
  pids+=($!)
done
listed=$(curl -sf "$url/processes" | grep -o '"PID":' | wc -l)
# CPU seconds of the agent and its finished children (numastat, lstopo) per request, which
# bounds the time on an idle machine whatever else this one is running.
cpu_ticks() { awk '{ s = substr($0, index($0, ")") + 2); split(s, f, " "); print f[12] + f[13] + f[14] + f[15] }' "/proc/$agent/stat"; }
before=$(cpu_ticks)
hyperfine -N --warmup 1 --runs 5 --export-csv "$work/procs.csv" "curl -sf -o /dev/null $url/processes" >/dev/null
after=$(cpu_ticks)
echo "GET /v1/core/processes       $(mean "$work/procs.csv") ms with $listed processes listed ($sleepers extra sleepers; aim: under 1600 ms, the 1000 ms window included)"
awk -v t=$(( after - before )) -v n=6 -v c="$(nproc)" 'BEGIN {
  printf "  CPU per request            %.0f ms (agent and its tools) on %d CPUs\n", t * 10 / n, c }'
echo "machine load while measuring: $(cut -d' ' -f1-3 /proc/loadavg)"
