#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole cell on this machine in the foreground:
# the agent with the tiering engine beside it, and the manager with Prometheus, Caddy
# and the Grafana stand-in, with the local agent registered. Ctrl-C stops everything.
#
#   scripts/run.sh                       the whole cell, open http://localhost:8080/
#   scripts/run.sh --agent-only [FLAGS]  the agent and engine alone; FLAGS go to cordhost,
#                                        e.g. --agent-only --port 9000 --log-dir /tmp/cordane-log
#
# Existing settings in /etc/quanfeld are left as they are. CORD_SKIP_BUILD=1 skips the
# installing and building (for repeated runs and the tests).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
agent_only=no
if [ "${1:-}" = "--agent-only" ]; then
  agent_only=yes
  shift
elif [ $# -gt 0 ]; then
  echo "usage: scripts/run.sh | scripts/run.sh --agent-only [cordhost flags]" >&2
  exit 2
fi
if [ -z "${CORD_SKIP_BUILD:-}" ]; then
  "$here/scripts/deps.sh"
  "$here/scripts/build.sh"
fi
build=${BUILD_DIR:-$here/build}
bin="$build/bin"

cfgdir=/etc/quanfeld
data=/var/lib/quanfeld/engine
# The agent's settings, also read by cordctl to find the agent.
if [ ! -e "$cfgdir/cordhost.yml" ]; then
  mkdir -p "$cfgdir"
  cp "$here/packaging/host/cordhost.yml" "$cfgdir/cordhost.yml"
fi
if [ ! -e "$cfgdir/cordtier_cfg.json" ]; then
  mkdir -p "$cfgdir" "$data/telemetry" "$data/wss" "$data/moves"
  cat > "$cfgdir/cordtier_cfg.json" <<JSON
{
  "bandwidth": {"data_mover": {"telemetry": {"directory": "$data/moves"}}, "target_dram": 0.5},
  "data_mover": {"telemetry": {"directory": "$data/moves"}},
  "global": {"tiering_mode": "bandwidth"},
  "memory_profiler": {
    "auto_targets": {"enabled": false, "included_cgroups": [], "tiered_threshold_mb": 1024},
    "soft_dirty": {"wss": {"directory": "$data/wss", "targets": [], "version": "1.0"}},
    "targets": [],
    "telemetry": {"directory": "$data/telemetry"}
  }
}
JSON
fi

# Children in start order; stopped in reverse, each waited for, so nothing outlives the script.
pids=()
stop_all() {
  trap - INT TERM EXIT
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || continue
    # The manager stops its monitoring stack before it ends; give it the time to.
    for _ in $(seq 300); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'exit 0' INT
trap 'exit 143' TERM

# The tiering engine; CORD_ENGINE_STUB=1 runs the stand-in, whose figures are invented.
engine_bin=$build/engine/bin
[ -z "${CORD_ENGINE_STUB:-}" ] || engine_bin=$bin
for prog in memory_profiler data_mover decision_engine_bw; do
  "$engine_bin/$prog" --config-dir "$cfgdir" &
  pids+=($!)
done

if [ $agent_only = yes ]; then
  "$bin/cordhost" "$@" &
  pids+=($!)
  wait "${pids[-1]}" || exit $?
  exit 0
fi

# wait_for URL SECONDS: until the URL answers at all.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    curl -s -o /dev/null --max-time 2 "$1" && return 0
    sleep 0.1
  done
  echo "run.sh: $1 does not answer after $2 s" >&2
  return 1
}

agent_port=$(sed -n 's/^port:[[:space:]]*\([0-9]*\).*/\1/p' "$cfgdir/cordhost.yml" | head -1)
agent_port=${agent_port:-8090}
"$bin/cordhost" &
pids+=($!)

# The monitoring stack's installation directories, as the cell package lays them out: Debian's
# Prometheus and Caddy, and the Grafana stand-in.
stack=$build/cell
mkdir -p "$stack/prometheus" "$stack/caddy" "$stack/grafana/bin"
ln -sfn "$(command -v prometheus)" "$stack/prometheus/prometheus"
ln -sfn "$(command -v caddy)" "$stack/caddy/caddy"
grafana=
for g in "$bin/grafana/bin/grafana" "$build/tools/grafana-stub/bin/grafana"; do
  if [ -f "$g" ] && [ -x "$g" ]; then grafana=$g; break; fi
done
if [ -n "$grafana" ]; then
  ln -sfn "$grafana" "$stack/grafana/bin/grafana"
else
  echo "run.sh: the Grafana stand-in is not built; dashboards under /graf stay empty" >&2
fi
"$bin/cordhub" --prometheus.install-dir "$stack/prometheus" --caddy.install-dir "$stack/caddy" \
  --grafana.install-dir "$stack/grafana" &
pids+=($!)

wait_for "http://127.0.0.1:$agent_port/v1/ping" 30
wait_for http://127.0.0.1:8080/v1/ping 60
# The registry outlives a run; register the agent only once.
if ! curl -sf http://127.0.0.1:8080/v1/hosts | grep -q "\"address\":\"127.0.0.1\",\"port\":$agent_port[,}]"; then
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"address\":\"127.0.0.1\",\"port\":$agent_port}" http://127.0.0.1:8080/v1/hosts ||
    { echo "run.sh: registering the local agent failed" >&2; exit 1; }
fi
echo "Open http://localhost:8080/"
# Runs until Ctrl-C, or until the agent or the manager ends on its own.
wait -n "${pids[-2]}" "${pids[-1]}" || true
