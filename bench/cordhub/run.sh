#!/usr/bin/env bash
# The manager with 1,000 registered hosts: FindHosts and FindHostById beside GET /v1/ping of the
# same server under wrk, then one AddHost to a local agent split into its parts. Runs inside its
# own network and mount namespace (the registry path is fixed).
# Usage: bench/cordhub/run.sh [seconds] [connections] [hosts]   (BIN: another build's bin folder)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${CORD_IN_NS:-}" ]; then
  CORD_IN_NS=1 exec "$here/tests/support/cell-namespace.sh" "$0" "$@"
fi
secs=${1:-10}
conns=${2:-50}
hosts=${3:-1000}
bin=${BIN:-$here/build/bin}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
rps() { awk '/Requests\/sec/ {print $2}'; }
lat() { awk '/Latency/ {print $2}'; }

"$here/build/bench/cordhub_seed" /var/lib/quanfeld/cell.db "$hosts"
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
"$bin/cordhub" -d "$work/data" -l "$work/log" -c "$work/none.yml" >/dev/null 2>&1 &
hub=$!
pids+=($hub)
wait_port 8081
wait_port 8080

echo "registered hosts: $hosts; connections=$conns duration=${secs}s"
for target in /v1/ping /v1/hosts "/v1/hosts/$((hosts / 2))"; do
  wrk -t2 -c"$conns" -d2s "http://127.0.0.1:8081$target" >/dev/null
  out=$(wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:8081$target")
  printf '%-16s %10s req/s  mean latency %s\n' "$target" "$(echo "$out" | rps)" "$(echo "$out" | lat)"
  echo "$out" | grep -E 'Socket errors|Non-2xx' || true
  echo "$(echo "$out" | rps)" >"$work/rps.$(echo "$target" | tr / _)"
done
awk -v p="$(cat "$work/rps._v1_ping")" -v l="$(cat "$work/rps._v1_hosts")" \
  'BEGIN { printf "ping / listing throughput: %.2f (aim <= 2)\n", p / l }'
echo "listing body: $(curl -s http://127.0.0.1:8081/v1/hosts | wc -c) bytes"

# One addition, end to end and in parts.
"$bin/cordhost" -p 8090 -l "$work/agent" -c "$work/none.yml" >/dev/null 2>&1 &
pids+=($!)
wait_port 8090
t() { curl -s -o /dev/null -w '%{time_total}' "$@"; }
ping=$(t http://127.0.0.1:8090/v1/ping)
add=$(t -X POST -H 'Content-Type: application/json' -d '{"address":"127.0.0.1"}' http://127.0.0.1:8081/v1/hosts)
cp "$work/data/caddy/Caddyfile" "$work/added.Caddyfile"
t -X DELETE "http://127.0.0.1:8081/v1/hosts/$((hosts + 1))" >/dev/null
# Caddy skips a reload whose configuration is unchanged: time the same change the addition made
# (the route added), then put the running configuration back.
TIMEFORMAT=%R
reload=$( { time /usr/bin/caddy reload --adapter caddyfile --config "$work/added.Caddyfile" >"$work/reload.out" 2>&1; } 2>&1 ) || { cat "$work/reload.out"; exit 1; }
/usr/bin/caddy reload --config "$work/data/caddy/Caddyfile" >/dev/null 2>&1
echo "AddHost end to end: ${add}s; agent ping alone: ${ping}s; caddy reload adding the same route: ${reload}s"
awk -v a="$add" -v p="$ping" -v r="$reload" 'BEGIN { printf "addition - ping - reload: %.1f ms (moves with the reloads of Caddy and Prometheus sharing the cores)\n", (a - p - r) * 1000 }'
# The manager's own work: its CPU time (without its children: the Caddy reload and the agent)
# over further additions and deletions, one at a time, each left to finish its reloads.
own() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$hub/stat"; }
sleep 3
c0=$(own)
for i in 1 2 3 4 5; do
  t -X POST -H 'Content-Type: application/json' -d '{"address":"127.0.0.1"}' http://127.0.0.1:8081/v1/hosts >/dev/null
  sleep 2
  t -X DELETE "http://127.0.0.1:8081/v1/hosts/$((hosts + 1 + i))" >/dev/null
  sleep 2
done
c1=$(own)
awk -v a="$c0" -v b="$c1" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "manager CPU time per addition or deletion (10 of them, idle time included): %.1f ms (aim < 10 ms)\n", (b - a) / hz / 10 * 1000 }'
if [ -x "$here/build/bench/cordhub_bench" ]; then
  "$here/build/bench/cordhub_bench" --benchmark_min_time=0.5
fi
