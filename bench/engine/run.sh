#!/usr/bin/env bash
# The tiering engine's costs, each beside its peer from the same run:
#   bench/engine/run.sh [--guest] [MIB[,MIB...]] [SECONDS]
# 1. For each size (default 1024,4096,16384 MiB), a process of that size tiered at a DRAM share
#    of 0.5 with the engine's default settings (decision_engine_bw and memory_profiler):
#    - at rest (it touches nothing): the engine's CPU over SECONDS (default 120: a process at rest
#      is still looked at every two minutes) once it has settled, as a share of one core;
#    - at work (it reads 32 MiB and writes 32 MiB without pause, the 64 MiB moving on by their own
#      size every 10 s): the engine's CPU over SECONDS and its resident memory at its peak
#      (VmHWM of decision_engine_bw);
#    - the time of one round of the engine's access tracker on the working process (mean wall
#      and CPU time and longest of 20, one a second), and, beside it, one full read of the page
#      tables, which is what a round cost before the tracker. Its CPU time is what the engine
#      spends at work on a process it looks at every round (one that keeps taking page faults:
#      on a kernel without soft-dirty bits no write faults, and a working process looks at rest).
#    Then the 1 TiB projection: a line through the measured round CPU times, against size.
# 2. On a machine with a CPU-less node: the engine's page mover (one read of the page tables plus
#    move_pages, without its rate limit) moving a process of up to 384 MiB from node 0 to node 1,
#    beside a bare `migratepages` moving the same pages back, in MiB/s.
# --guest runs all of it inside the tiered-memory test guest (emulated: absolute figures are far
# below a real host's; the ratios still compare).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build}
if [ "${1:-}" = --guest ]; then
  shift
  exec "$here/tests/guest/guest.sh" -t 1800 bash "$here/bench/engine/run.sh" "$@"
fi
mib=${1:-1024,4096,16384}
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
echo "machine: $(nproc) CPUs, $nodes NUMA nodes, kernel $(uname -r), kernel.numa_balancing $(cat /proc/sys/kernel/numa_balancing 2>/dev/null || echo -), transparent huge pages $(sed 's/.*\[\(.*\)\].*/\1/' /sys/kernel/mm/transparent_hugepage/enabled)"

# start_hog MIB [HOT MODES...]: a process of MIB MiB, once it has written all of it.
start_hog() {
  "$build/tests/cord_memhog" "$@" > "$work/hog.out" &
  hog=$!
  pids+=("$hog")
  for _ in $(seq $((600 + 10 * $1))); do grep -q ready "$work/hog.out" && return 0; sleep 0.1; done  # a few s per GiB to fill
  echo "run.sh: the $1 MiB process did not get ready" >&2
  exit 1
}
stop() { kill "$@" 2>/dev/null || true; wait "$@" 2>/dev/null || true; }
# start_engine: decision_engine_bw and memory_profiler tiering $hog at a DRAM share of 0.5.
start_engine() {
  rm -f "$work/moves/pages.csv"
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
}
cpu_ns() {  # CPU time the engine's processes have run, in nanoseconds (finer than clock ticks)
  local t=0 p
  for p in "${engine[@]}"; do t=$((t + $(cut -d' ' -f1 "/proc/$p/schedstat"))); done
  echo $t
}
# settled: no page moved for 15 s (on a one-node machine nothing ever moves), 5 minutes at most.
settled() {
  local moves=$work/moves/pages.csv last
  for _ in $(seq 300); do
    sleep 1
    last=$(stat -c %Y "$moves" 2>/dev/null || echo 0)
    [ $(( $(date +%s) - last )) -ge 15 ] && break
  done
  sleep 10  # the first rounds watch the pages before any plan
}
share() { awk -v t="$1" -v s="$seconds" 'BEGIN { printf "%.3f", 100 * t / 1e9 / s }'; }

IFS=, read -r -a sizes <<<"$mib"
table=
for size in "${sizes[@]}"; do
  start_hog "$size"
  start_engine
  settled
  before=$(cpu_ns); sleep "$seconds"; after=$(cpu_ns)
  rest=$(share $((after - before)))
  stop "${engine[@]}" "$hog"

  start_hog "$size" 64 mixed moving
  start_engine
  settled
  before=$(cpu_ns); sleep "$seconds"; after=$(cpu_ns)
  busy=$(share $((after - before)))
  rss=$(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/${engine[0]}/status")
  if [ -f /proc/$hog/numa_maps ] && [ "$nodes" -ge 2 ]; then
    numastat -p "$hog" | awk '/^Total/ {printf "placement of the process (MiB per node): %s\n", $0}'
  fi
  stop "${engine[@]}"
  read -r _ _ _ mean _ cpu _ longest _ regions _ looks _ reads _ _ _ signal _ _ <<<"$("$build/bench/engine_move_bench" "$hog" track 20)"
  read -r _ _ _ full <<<"$("$build/bench/engine_move_bench" "$hog" scan)"
  stop "$hog"
  echo "$size MiB: engine at rest $rest % of one core, at work $busy %, peak resident $rss MiB; tracker round $mean s, of it $cpu s CPU (longest $longest s, $regions regions, $looks pages looked at and $reads read per round, signal $signal); a full read of the page tables $full s"
  table+="$size $rest $busy $rss $cpu $longest $full"$'\n'
done
printf '%s' "$table" | awk '
  { n++; m[n] = $1; rest[n] = $2; busy[n] = $3; rss[n] = $4; round[n] = $5; full[n] = $7
    sx += $1; sy += $5; sxx += $1 * $1; sxy += $1 * $5 }
  END {
    printf "\n| process | at rest, %% of a core | at work, %% of a core | a round every second, %% of a core | engine peak RSS | tracker round, CPU | full page-table read |\n|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= n; i++) printf "| %d MiB | %.3f | %.3f | %.2f | %.1f MiB | %.2f ms | %.1f ms |\n", m[i], rest[i], busy[i], 100 * round[i], rss[i], 1000 * round[i], 1000 * full[i]
    if (n > 1) {
      printf "\n%d MiB against %d MiB: at rest x%.2f, at work x%.2f, resident x%.2f, round x%.2f (aim: at most x1.5)\n", m[n], m[1], rest[n] / rest[1], busy[n] / busy[1], rss[n] / rss[1], round[n] / round[1]
      b = (n * sxy - sx * sy) / (n * sxx - sx * sx); a = (sy - b * sx) / n
      printf "1 TiB, on the line through the round CPU times: %.2f ms a round (%.4f ms + %.6f ms per GiB); a full read of its page tables would take %.1f s\n", 1000 * (a + b * 1048576), 1000 * a, 1000 * b * 1024, full[n] * 1048576 / m[n]
    }
  }'
if [ "$nodes" -lt 2 ]; then
  echo "one NUMA node: no page movement to measure (run with --guest)"
  exit 0
fi
# A process that fits one node: the engine's mover takes it from node 0 to node 1, and
# migratepages takes it back.
mover_mib=$(( size < 384 ? size : 384 ))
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
