#!/usr/bin/env bash
# Prints the engine's configuration document as a host starts with it (the cordane-engine
# package's postinst writes the same one): the bandwidth mode at a DRAM share of 0.5, no targets,
# and every telemetry, WSS and page-movement directory under DATA, which it makes.
#   scripts/engine-document.sh [DATA]     (default /var/lib/quanfeld/engine)
set -euo pipefail
data=${1:-/var/lib/quanfeld/engine}
mkdir -p "$data/telemetry" "$data/wss" "$data/moves"
cat <<JSON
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
