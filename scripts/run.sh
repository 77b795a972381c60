#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole cell on this machine in the foreground:
# the agent with the tiering engine beside it, and the manager with Prometheus, Caddy
# and the Grafana stand-in, with the local agent registered. Ctrl-C stops everything.
#
#   scripts/run.sh                       the whole cell, open http://localhost:8080/
#   scripts/run.sh --agent-only [FLAGS]  the agent and engine alone; FLAGS go to cordhost,
#                                        e.g. --agent-only --port 9000 --log-dir /tmp/cordane-log
#   scripts/run.sh --secure              the whole cell with TLS and logins everywhere: a
#                                        throw-away CA and a generated password, printed once
#
# Existing settings in /etc/quanfeld are left as they are. CORD_SKIP_BUILD=1 skips the
# installing and building (for repeated runs and the tests).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
agent_only=no
secure=no
if [ "${1:-}" = "--agent-only" ]; then
  agent_only=yes
  shift
elif [ "${1:-}" = "--secure" ] && [ $# -eq 1 ]; then
  secure=yes
  shift
elif [ $# -gt 0 ]; then
  echo "usage: scripts/run.sh | scripts/run.sh --secure | scripts/run.sh --agent-only [cordhost flags]" >&2
  exit 2
fi
if [ -z "${CORD_SKIP_BUILD:-}" ]; then
  "$here/scripts/deps.sh"
  "$here/scripts/build.sh"
fi
build=${BUILD_DIR:-$here/build}
bin="$build/bin"

cfgdir=/etc/quanfeld
# The agent's settings, also read by cordctl to find the agent.
if [ ! -e "$cfgdir/cordhost.yml" ]; then
  mkdir -p "$cfgdir"
  cp "$here/packaging/host/cordhost.yml" "$cfgdir/cordhost.yml"
fi
if [ ! -e "$cfgdir/cordtier_cfg.json" ]; then
  mkdir -p "$cfgdir"
  "$here/scripts/engine-document.sh" > "$cfgdir/cordtier_cfg.json"
fi

# Children in start order; stopped in reverse, each waited for, so nothing outlives the script.
pids=()
stop_all() {
  trap - INT TERM EXIT
  local i
  [ ${#pids[@]} -gt 0 ] || return 0
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || continue
    # The manager stops its monitoring stack before it ends; give it the time to.
    for _ in $(seq 300); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
secret_dir=
cleanup() {
  stop_all
  [ -z "$secret_dir" ] || rm -rf "$secret_dir"
}
trap cleanup EXIT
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

# What the cell's programs are given, and what curl needs to reach them.
agent_flags=()
hub_flags=()
hub_env=()
curl_agent=()
curl_entry=()
scheme=http
entry=http://127.0.0.1:8080
if [ $secure = yes ]; then
  # A throw-away CA, server and client certificates, and one generated login for the whole
  # cell (the agents, the manager and the entry point), all gone when the run ends.
  secret_dir=$(mktemp -d /run/cordane-secure.XXXXXX)
  "$here/scripts/cell-pki.sh" "$secret_dir" "$(hostname)" >/dev/null
  user=cell
  password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)
  (umask 077 && printf '%s\n' "$password" > "$secret_dir/password")
  hash=$(printf '%s\n%s\n' "$password" "$password" | caddy hash-password 2>/dev/null | tail -1)
  # It holds the login's hash: owner-only, like the password beside it.
  (umask 077 && cat > "$secret_dir/web.yml") <<YAML
tls_server_config:
  cert_file: server.pem
  key_file: server.key
basic_auth_users:
  $user: $hash
YAML
  agent_flags=(--web.config.file "$secret_dir/web.yml")
  hub_flags=(--web.config.file "$secret_dir/web.yml" --agent.ca-file "$secret_dir/ca.pem" --agent.username "$user"
    --caddy.login-user "$user" --caddy.login-hash "$hash"
    --caddy.cert-file "$secret_dir/server.pem" --caddy.key-file "$secret_dir/server.key")
  # The password reaches the manager through its environment, never its command line.
  hub_env=("CORDHUB_AGENT.PASSWORD=$password")
  curl_agent=(--cacert "$secret_dir/ca.pem" --user "$user:$password")
  curl_entry=(--cacert "$secret_dir/ca.pem" --user "$user:$password")
  scheme=https
  entry=https://localhost:8080
fi

# wait_for URL SECONDS [CURL ARGS]: until the URL answers at all.
wait_for() {
  local i url=$1 secs=$2
  shift 2
  for ((i = 0; i < secs * 10; i++)); do
    curl -s -o /dev/null --max-time 2 "$@" "$url" && return 0
    sleep 0.1
  done
  echo "run.sh: $url does not answer after $secs s" >&2
  return 1
}

agent_port=$(sed -n 's/^port:[[:space:]]*\([0-9]*\).*/\1/p' "$cfgdir/cordhost.yml" | head -1)
agent_port=${agent_port:-8090}
"$bin/cordhost" "${agent_flags[@]}" &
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
env "${hub_env[@]}" "$bin/cordhub" --prometheus.install-dir "$stack/prometheus" --caddy.install-dir "$stack/caddy" \
  --grafana.install-dir "$stack/grafana" "${hub_flags[@]}" &
pids+=($!)

wait_for "$scheme://127.0.0.1:$agent_port/v1/ping" 30 -f "${curl_agent[@]}"
wait_for "$entry/v1/ping" 60 -f "${curl_entry[@]}"
# The registry outlives a run; register the agent only once.
if ! curl -sf "${curl_entry[@]}" "$entry/v1/hosts" |
  grep -q "\"address\":\"127.0.0.1\",\"port\":$agent_port[,}]"; then
  curl -sf -o /dev/null "${curl_entry[@]}" -H 'Content-Type: application/json' \
    -d "{\"address\":\"127.0.0.1\",\"port\":$agent_port}" "$entry/v1/hosts" ||
    { echo "run.sh: registering the local agent failed" >&2; exit 1; }
fi
if [ $secure = yes ]; then
  # The one place the password is shown.
  echo "Open https://localhost:8080/ (certificate authority $secret_dir/ca.pem) and log in as $user"
  echo "with the password $password"
  echo "Agent: https://localhost:$agent_port/ (CA $secret_dir/ca.pem); cordctl:"
  echo "  $bin/cordctl --ca-file $secret_dir/ca.pem --username $user --password-file $secret_dir/password show-meminfo"
else
  echo "Open http://localhost:8080/"
fi
# Runs until Ctrl-C, or until the agent or the manager ends on its own.
wait -n "${pids[-2]}" "${pids[-1]}" || true
