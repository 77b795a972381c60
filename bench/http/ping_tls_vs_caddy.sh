#!/usr/bin/env bash
# GET /v1/ping over TLS: cordhost with a web configuration (TLS; with "login" also a login)
# against Caddy answering a fixed 204 over TLS with the same certificate, driven by wrk with the
# same connections and duration in one run, beside the same pair over plain HTTP.
# Usage: bench/http/ping_tls_vs_caddy.sh [seconds] [connections] [login]
set -euo pipefail
secs=${1:-10}
conns=${2:-50}
login=${3:-}
. "$(dirname "$0")/common.sh"

"$here/scripts/cell-pki.sh" "$work/pki" >/dev/null
{
  printf 'tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n'
  if [ -n "$login" ]; then
    printf 'basic_auth_users:\n  bench: %s\n' "$(printf 'bench\nbench\n' | caddy hash-password 2>/dev/null | tail -1)"
  fi
} >"$work/pki/web.yml"
auth=()
[ -z "$login" ] || auth=(-H "Authorization: Basic $(printf bench:bench | base64)")

tls_port=$(free_port)
plain_port=$(free_port)
caddy_tls=$(free_port)
caddy_plain=$(free_port)
# Standard output goes through a pipe, as under a service manager; the log file gets every line.
"$bin" -p "$tls_port" -l "$work/log" -c "$work/none.yml" --web.config.file "$work/pki/web.yml" > >(cat >/dev/null) &
pids+=($!)
"$bin" -p "$plain_port" -l "$work/log2" -c "$work/none.yml" > >(cat >/dev/null) &
pids+=($!)
cat >"$work/Caddyfile" <<CADDY
{
	admin off
	auto_https off
}
https://:$caddy_tls {
	tls $work/pki/server.pem $work/pki/server.key
	respond 204
}
http://:$caddy_plain {
	respond 204
}
CADDY
caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
pids+=($!)
for p in "$tls_port" "$plain_port" "$caddy_tls" "$caddy_plain"; do wait_port "$p"; done

run() { wrk -t2 -c"$conns" -d"$1" "${@:2}" | tee -a "$work/wrk.log" | rps; }
run 2s "${auth[@]}" "https://127.0.0.1:$tls_port/v1/ping" >/dev/null  # warm-up, and the login remembered
run 2s "https://127.0.0.1:$caddy_tls/" >/dev/null
a=$(run "${secs}s" "${auth[@]}" "https://127.0.0.1:$tls_port/v1/ping")
c=$(run "${secs}s" "https://127.0.0.1:$caddy_tls/")
ap=$(run "${secs}s" "http://127.0.0.1:$plain_port/v1/ping")
cp=$(run "${secs}s" "http://127.0.0.1:$caddy_plain/")
echo "connections=$conns duration=${secs}s login=${login:-no}"
echo "TLS:   cordhost $a req/s, caddy $c req/s"
echo "plain: cordhost $ap req/s, caddy $cp req/s"
awk -v a="$a" -v c="$c" -v ap="$ap" -v cp="$cp" \
  'BEGIN { printf "ratio cordhost/caddy: TLS %.2f, plain %.2f\n", a / c, ap / cp }'
grep -E 'Non-2xx|Socket errors' "$work/wrk.log" || echo "no socket errors, no non-2xx answers"
