#!/usr/bin/env bash
# Runs the control library benchmarks and prints the figures that matter:
# telemetry cost on 1 GiB vs 10 KiB, key read time, history scan rate.
set -euo pipefail
build=${BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}
out=$(mktemp)
"$build/bench/cordtier_bench" --benchmark_format=json --benchmark_repetitions=${REPS:-3} \
  --benchmark_report_aggregates_only=true >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def t(name): return runs[name]["real_time"], runs[name]["time_unit"]
small, _ = t("BM_TelemetryReport_10KiB"); big, u = t("BM_TelemetryReport_1GiB")
print(f"telemetry report: 10 KiB {small:.1f} {u}, 1 GiB {big:.1f} {u}, ratio {big/small:.2f} (aim <= 1.2)")
g, u = t("BM_GetKey_4KiBDocument")
print(f"cordtier_get on a 4 KiB document: {g:.1f} {u} per call (aim < 50 us)")
for n in ("BM_WssHistoryScan_100k", "BM_WssHistoryAll_100k"):
    r = runs[n]
    print(f"{n}: {r['real_time']:.2f} {r['time_unit']}, {r['bytes_per_second']/1e9:.2f} GB/s (aim >= 1 GB/s)")
PY
rm -f "$out"
