#!/usr/bin/env bash
# Times, in one run, GET /v1/core/metrics beside node_exporter's /metrics (collectors cpu,
# cpufreq and meminfo_numa only) and beside the bare lstopo run the scrape includes; then
# GET /v1/tiering/metrics with N tiered processes beside lstopo plus one numastat run.
# The agent runs with the stand-in engine inside a private mount namespace whose
# /etc/quanfeld is a temporary directory, so the host's engine files are not touched.
# The tiering scrape is also shown as the agent's CPU time per scrape (its own and its children's).
# Last, GET /v1/core/processes with at least PROCS processes on the host (sleeping ones are added)
# beside one "numastat -p" run over all of them and the one-second CPU window the list includes.
#   metrics.sh [BIN_DIR] [TIERED] [PROCS]   (run as root; default build/bin, 50 and 500; RUNS sets the runs)
set -Eeuo pipefail
# Never stop without saying why.
trap 'echo "metrics.sh: line $LINENO: \"$BASH_COMMAND\" ended with status $?" >&2' ERR
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$here/build/bin}
tiered=${2:-50}
procs=${3:-500}
for c in hyperfine curl prometheus-node-exporter unshare; do
  command -v "$c" >/dev/null || { echo "$c is needed (scripts/deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{etc,tel,wss,moves,up,ovl}
cat > "$work/etc/cordtier_cfg.json" <<JSON
{"bandwidth":{"data_mover":{"telemetry":{"directory":"$work/moves"}},"target_dram":0.5},
 "global":{"tiering_mode":"bandwidth"},
 "memory_profiler":{"auto_targets":{"enabled":false,"included_cgroups":[],"tiered_threshold_mb":100},
  "soft_dirty":{"wss":{"directory":"$work/wss","targets":[],"version":"1"}},"targets":[],
  "telemetry":{"directory":"$work/tel"}}}
JSON
for p in memory_profiler decision_engine_bw; do
  "$bin/$p" --config-dir "$work/etc" --interval-ms 500 >/dev/null 2>&1 &
  pids+=($!)
done
port=$(( 20000 + RANDOM % 20000 ))
unshare -m /bin/sh -c "mount -t overlay overlay -o lowerdir=/etc,upperdir=$work/up,workdir=$work/ovl /etc &&
  mkdir -p /etc/quanfeld && mount --bind $work/etc /etc/quanfeld &&
  exec $bin/cordhost -p $port -l $work -c $work/none.yml" >/dev/null 2>&1 &
pids+=($!)
agent=$!
neport=$(( port + 1 ))
prometheus-node-exporter --web.listen-address=127.0.0.1:$neport --collector.disable-defaults \
  --collector.cpu --collector.cpufreq --collector.meminfo_numa >/dev/null 2>&1 &
pids+=($!)
up() { curl -sf -o /dev/null "http://127.0.0.1:$port/v1/ping" && curl -sf -o /dev/null "http://127.0.0.1:$neport/metrics"; }
for _ in $(seq 300); do
  up && break
  sleep 0.1
done
up || { echo "metrics.sh: the agent (port $port, log $work/cordhost.log) or node_exporter (port $neport) did not answer within 30 s" >&2
        tail -n 20 "$work/cordhost.log" >&2 2>/dev/null || true; exit 1; }
api=http://127.0.0.1:$port/v1

for _ in $(seq "$tiered"); do
  sleep 600 &
  pids+=($!)
  curl -sf -o /dev/null -X POST "$api/tiering/process/$!"
done
sleep 1

mean() { awk -F, 'NR > 1 { printf "%.1f", $2 * 1000 }' "$1"; }
run() {  # name command...
  local name=$1
  shift
  hyperfine -N --warmup 3 --runs "${RUNS:-30}" --export-csv "$work/$name.csv" "$*" >/dev/null
  mean "$work/$name.csv"
}
t_lstopo=$(run lstopo "$bin/lstopo --of xml --no-caches --whole-io --allow all")
# What a request costs through curl by itself on this machine (process start included).
t_ping=$(run ping "curl -sf -o /dev/null $api/ping")
t_core=$(run core "curl -sf -o /dev/null $api/core/metrics")
t_ne=$(run ne "curl -sf -o /dev/null http://127.0.0.1:$neport/metrics")
t_numastat=$(run numastat "$bin/numastat -p ${pids[-1]}")
# utime + stime + cutime + cstime of the agent, in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$agent/stat"; }
c0=$(cpu_ticks)
t_tiering=$(run tiering "curl -sf -o /dev/null $api/tiering/metrics")
c1=$(cpu_ticks)
cpu_scrape=$(awk -v a="$c0" -v b="$c1" -v n="$(( ${RUNS:-30} + 3 ))" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%.3f", (b - a) / hz / n }')

printf '%-48s %8s ms\n' "GET /v1/core/metrics" "$t_core" \
  "node_exporter /metrics (cpu, cpufreq, meminfo_numa)" "$t_ne" \
  "bare lstopo" "$t_lstopo" \
  "GET /v1/ping (the cost of a request through curl)" "$t_ping"
awk -v c="$t_core" -v l="$t_lstopo" -v p="$t_ping" -v n="$t_ne" 'BEGIN {
  printf "core scrape minus lstopo: %.1f ms with curl, %.1f ms without the cost of a ping (aim: at most 10)\n", c - l, c - p - l
  printf "node_exporter without the cost of a ping: %.1f ms\n", n - p }'
printf '%-48s %8s ms\n' "GET /v1/tiering/metrics, $tiered tiered" "$t_tiering" \
  "bare numastat -p (one process)" "$t_numastat"
awk -v t="$t_tiering" -v l="$t_lstopo" -v n="$t_numastat" -v p="$t_ping" \
  'BEGIN { printf "tiering scrape minus (lstopo + one numastat): %.1f ms (%.1f ms without the cost of a ping)\n", t - l - n, t - p - l - n }'
printf 'tiering scrape, %s tiered: %s CPU seconds per scrape (agent and its children)\n' "$tiered" "$cpu_scrape"

# The process list: enough sleeping processes for PROCS in all, then every listed PID in one run.
listed() { curl -sf "$api/core/processes" | python3 -c 'import json, sys; print(" ".join(str(p["PID"]) for p in json.load(sys.stdin)))'; }
have=$(listed | wc -w)
for _ in $(seq $(( procs - have ))); do
  sleep 600 &
  pids+=($!)
done
sleep 1
all=$(listed)
n_all=$(echo "$all" | wc -w)
t_procs=$(RUNS=${RUNS:-10} run procs "curl -sf -o /dev/null $api/core/processes")
# A process that ends meanwhile makes numastat fail without a table; such a run still counts.
hyperfine -N -i --warmup 3 --runs "${RUNS:-10}" --export-csv "$work/numastat_all.csv" "$bin/numastat -p $all" >/dev/null 2>&1
t_numastat_all=$(mean "$work/numastat_all.csv")
printf '%-48s %8s ms\n' "GET /v1/core/processes, $n_all processes" "$t_procs" \
  "one numastat -p of all $n_all" "$t_numastat_all"
awk -v t="$t_procs" -v n="$t_numastat_all" 'BEGIN {
  printf "process list without its 1 s CPU window: %.1f ms, %.2f times one numastat of all (aim: at most 1.5)\n", t - 1000, (t - 1000) / n }'
