#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground (Ctrl-C stops it) with
# the stand-in tiering engine beside it, so every endpoint shows live telemetry, page movement
# and WSS figures. An existing engine configuration in /etc/quanfeld is left as it is.
# Extra arguments go to cordhost, e.g. scripts/run.sh --port 9000 --log-dir /tmp/cordane-log
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
"$here/scripts/build.sh"
bin="$here/build/bin"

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
    "soft_dirty": {"wss": {"directory": "$data/wss", "targets": [], "version": "stub"}},
    "targets": [],
    "telemetry": {"directory": "$data/telemetry"}
  }
}
JSON
fi

engine=()
stop_engine() {
  for p in "${engine[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${engine[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_engine EXIT
for prog in memory_profiler data_mover decision_engine_bw; do
  "$bin/$prog" --config-dir "$cfgdir" &
  engine+=($!)
done
"$bin/cordhost" "$@"
