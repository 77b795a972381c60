#!/usr/bin/env bash
# GET /v1/ping on cordhost (request log to its file) against Caddy answering a fixed 204, driven
# by wrk with the same connections and duration in one run; then 1,000 keep-alive connections.
# Usage: bench/http/ping_vs_caddy.sh [seconds] [connections]
set -euo pipefail
secs=${1:-10}
conns=${2:-50}
. "$(dirname "$0")/common.sh"

agent_port=$(free_port)
caddy_port=$(free_port)
# Standard output goes through a pipe, as under a service manager; the log file gets every line.
"$bin" -p "$agent_port" -l "$work/log" -c "$work/none.yml" > >(cat >/dev/null) &
pids+=($!)
cat >"$work/Caddyfile" <<CADDY
{
	admin off
	auto_https off
}
:$caddy_port {
	respond 204
}
CADDY
caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
pids+=($!)
wait_port "$agent_port"
wait_port "$caddy_port"

wrk -t2 -c"$conns" -d2s "http://127.0.0.1:$agent_port/v1/ping" >/dev/null  # warm-up
wrk -t2 -c"$conns" -d2s "http://127.0.0.1:$caddy_port/" >/dev/null
a=$(wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$agent_port/v1/ping" | tee "$work/agent.wrk" | rps)
c=$(wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$caddy_port/" | tee "$work/caddy.wrk" | rps)
lines=$(wc -l <"$work/log/cordhost.log")
echo "connections=$conns duration=${secs}s"
echo "cordhost GET /v1/ping: $a req/s"
echo "caddy respond 204:     $c req/s"
awk -v a="$a" -v c="$c" 'BEGIN { printf "ratio cordhost/caddy: %.2f (target >= 1.8)\n", a / c }'
echo "request log lines written: $lines"

k=$(wrk -t2 -c1000 -d"${secs}s" "http://127.0.0.1:$agent_port/v1/ping" | tee "$work/k.wrk")
echo "1000 keep-alive connections: $(echo "$k" | rps) req/s; $(echo "$k" | grep -E 'Socket errors|Non-2xx' || echo 'no socket errors, no non-2xx answers')"
