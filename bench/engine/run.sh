#!/usr/bin/env bash
# The tiering engine's costs, each beside its peer from the same run:
#   bench/engine/run.sh [--guest] [MIB[,MIB...]] [SECONDS]
# 1. For each size: CPU of the engine (decision_engine_bw and memory_profiler, default settings)
#    holding a process of MIB MiB (default 1024) tiered at a DRAM share of 0.5, at rest: CPU
#    seconds over SECONDS (default 120: a process at rest is still read every two minutes) after it
#    has settled, as a share of one core and per GiB;
#    and the time of one sampling round (page tables read, bits cleared) of the process, per GiB.
# 2. On a machine with a CPU-less node: the engine's page mover (sampling plus move_pages,
#    without its rate limit) moving a process of up to 384 MiB from node 0 to node 1, beside a
#    bare `migratepages` moving the same pages back, in MiB/s.
# --guest runs all of it inside the tiered-memory test guest (emulated: absolute figures are far
# below a real host's; the ratios still compare).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build}
if [ "${1:-}" = --guest ]; then
  shift
  exec "$here/tests/guest/guest.sh" -t 1800 bash "$here/bench/engine/run.sh" "$@"
fi
mib=${1:-1024}
seconds=${2:-120}
for f in "$build/tests/cord_memhog" "$build/engine/bin/decision_engine_bw" "$build/bench/engine_move_bench"; do
  [ -x "$f" ] || { echo "run.sh: $f is missing: build first (scripts/build.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/etc" "$work/moves" "$work/wss" "$work/tel"

nodes=$(ls -d /sys/devices/system/node/node[0-9]* | wc -l)
echo "machine: $(nproc) CPUs, $nodes NUMA nodes, kernel $(uname -r), kernel.numa_balancing $(cat /proc/sys/kernel/numa_balancing 2>/dev/null || echo -)"
IFS=, read -r -a sizes <<<"$mib"
for size in "${sizes[@]}"; do
  mib=$size
  rm -f "$work/moves/pages.csv"
  "$build/tests/cord_memhog" "$mib" > "$work/hog.out" &
  hog=$!
  pids+=("$hog")
  for _ in $(seq $((600 + mib))); do grep -q ready "$work/hog.out" && break; sleep 0.1; done  # a few s per GiB to fill
  grep -q ready "$work/hog.out" || { echo "run.sh: the $mib MiB process did not get ready" >&2; exit 1; }
  cat > "$work/etc/cordtier_cfg.json" <<JSON
{"global": {"tiering_mode": "bandwidth"},
 "bandwidth": {"target_dram": 0.5, "data_mover": {"telemetry": {"directory": "$work/moves"}}},
 "data_mover": {"telemetry": {"directory": "$work/moves"}},
 "memory_profiler": {"targets": [$hog], "telemetry": {"directory": "$work/tel"},
   "auto_targets": {"enabled": false, "included_cgroups": [], "tiered_threshold_mb": 1024},
   "soft_dirty": {"wss": {"directory": "$work/wss", "targets": [], "version": "1.0"}}}}
JSON
  engine=()
  for p in decision_engine_bw memory_profiler; do
    "$build/engine/bin/$p" --config-dir "$work/etc" 2> "$work/$p.log" &
    pids+=($!)
    engine+=($!)
  done
  cpu_ns() {  # CPU time the engine's processes have run, in nanoseconds (finer than clock ticks)
    local t=0 p
    for p in "${engine[@]}"; do t=$((t + $(cut -d' ' -f1 "/proc/$p/schedstat"))); done
    echo $t
  }
  # Settled: no page moved for 15 s (on a one-node machine nothing ever moves), 5 minutes at most.
  moves=$work/moves/pages.csv
  for _ in $(seq 300); do
    sleep 1
    last=$(stat -c %Y "$moves" 2>/dev/null || echo 0)
    [ $(( $(date +%s) - last )) -ge 15 ] && break
  done
  sleep 10  # the first rounds watch the pages before any plan; at rest after that
  before=$(cpu_ns)
  sleep "$seconds"
  after=$(cpu_ns)
  awk -v t=$((after - before)) -v s="$seconds" -v m="$mib" \
    'BEGIN { c = t / 1e9; printf "engine at rest, %d MiB tiered: %.3f CPU s in %d s = %.3f%% of one core, %.4f%% per GiB (aim: at most 0.1%% per GiB)\n", m, c, s, 100 * c / s, 100 * c / s / (m / 1024) }'
  if [ -f /proc/$hog/numa_maps ]; then
    numastat -p "$hog" | awk '/^Total/ {printf "placement of the process (MiB per node): %s\n", $0}'
  fi
  for p in "${engine[@]}"; do kill "$p"; done
  wait "${engine[@]}" 2>/dev/null || true
  scan=$("$build/bench/engine_move_bench" "$hog" scan)
  read -r _ resident _ secs <<<"$scan"
  awk -v s="$secs" -v m="$mib" 'BEGIN { printf "one sampling round of %d MiB: %.4f s = %.4f s per GiB\n", m, s, s / (m / 1024) }'
  if [ "$size" != "${sizes[-1]}" ]; then kill "$hog"; wait "$hog" 2>/dev/null || true; fi
done
if [ "$nodes" -lt 2 ]; then
  echo "one NUMA node: no page movement to measure (run with --guest)"
  exit 0
fi
# A process that fits one node: the engine's mover takes it from node 0 to node 1, and
# migratepages takes it back.
kill "$hog"
mover_mib=$(( mib < 384 ? mib : 384 ))
"$build/tests/cord_memhog" "$mover_mib" > "$work/hog2.out" &
hog=$!
pids+=("$hog")
for _ in $(seq 600); do grep -q ready "$work/hog2.out" && break; sleep 0.1; done
migratepages "$hog" 1 0
out=$("$build/bench/engine_move_bench" "$hog" 0 1)
read -r _ pages _ moved _ sample _ move <<<"$out"
t0=$(date +%s.%N)
migratepages "$hog" 1 0
t1=$(date +%s.%N)
back=$(numastat -p "$hog" | awk '/^Total/ {print $2}')
awk -v p="$moved" -v s="$sample" -v m="$move" -v a="$t0" -v b="$t1" -v back="$back" 'BEGIN {
  mib = p * 4096 / 1048576
  printf "engine mover: %d pages (%.0f MiB) node 0 -> 1: sampling %.3f s, move_pages %.3f s: %.0f MiB/s (%.0f MiB/s with sampling)\n", p, mib, s, m, mib / m, mib / (s + m)
  printf "migratepages: node 1 -> 0 of the same pages: %.3f s: %.0f MiB/s (node 0 now holds %.0f MiB)\n", b - a, mib / (b - a), back
  printf "ratio engine/migratepages: %.2f (move_pages alone), %.2f (with sampling)\n", (mib / m) / (mib / (b - a)), (mib / (s + m)) / (mib / (b - a))
}'
