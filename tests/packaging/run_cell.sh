#!/usr/bin/env bash
# scripts/run.sh brings up the whole cell: the manager lists the local agent, Caddy forwards to
# the agent, and SIGINT stops every program it started. Runs in private mount, PID and network
# namespaces with empty /etc/quanfeld, /var/lib/quanfeld and /var/log/quanfeld.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")/../.." && pwd)
enter_namespaces "$@"

# Overlays keep even the mount points off the machine's own /etc and /var.
t=$(mktemp -d /tmp/cord-run.XXXXXX)
mount -t tmpfs tmpfs "$t"
for d in /etc /var/lib /var/log; do
  n=$(echo "$d" | tr / _)
  mkdir -p "$t/u$n" "$t/w$n"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$t/u$n,workdir=$t/w$n" "$d"
  mkdir -p "$d/quanfeld"
  mount -t tmpfs tmpfs "$d/quanfeld"
done
# Caddy keeps its own state under HOME.
export HOME=$t/home XDG_DATA_HOME=$t/home/.local/share XDG_CONFIG_HOME=$t/home/.config
mkdir -p "$HOME"

# Job control, so that run.sh does not start with SIGINT ignored as background jobs do.
set -m
CORD_SKIP_BUILD=1 BUILD_DIR=${BUILD_DIR:-$here/build} "$here/scripts/run.sh" >"$t/run.out" 2>&1 &
run=$!
for _ in $(seq 900); do
  grep -q "^Open http://localhost:8080/$" "$t/run.out" && break
  kill -0 $run 2>/dev/null || { cat "$t/run.out"; fail "run.sh ended before the cell was up"; }
  sleep 0.1
done
grep -q "^Open http://localhost:8080/$" "$t/run.out" || { cat "$t/run.out"; fail "no Open line after 90s"; }

hosts=$(curl -sf http://127.0.0.1:8081/v1/hosts) || fail "GET /v1/hosts"
grep -q '"address":"127.0.0.1","port":8090' <<<"$hosts" || fail "local agent not registered: $hosts"
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/127.0.0.1-8090/v1/ping)" = 204 ] ||
  fail "agent ping through Caddy"
curl -sf http://127.0.0.1:8080/127.0.0.1-8090/v1/core/metrics | grep -q '^# TYPE' ||
  fail "agent metrics through Caddy"

kill -INT $run
wait_gone $run 60
sleep 0.5
left=$(leftovers 'cordhost|cordhub|prometheus|caddy|grafana|memory_profiler|data_mover|decision_engine')
[ -z "$left" ] || { cat "$t/run.out"; fail "left running after SIGINT: $left"; }
echo "PASS"
