#!/usr/bin/env bash
# A cell left running: the manager with its Prometheus (scraping every agent every second),
# Caddy and Grafana, AGENTS agents registered with it, processes put under tiering and WSS
# and taken off again, and the front end and its API polled, for SOAK_SECONDS. Prints the
# resident memory, descriptors and threads of every server at the start and every
# SOAK_SAMPLE seconds, then each one's change since the first sample after the start.
#   soak.sh [BIN_DIR]          (BIN_DIR: cordhub and cordhost with their companions; build/bin)
#   SOAK_SECONDS=3600 SOAK_SAMPLE=600 AGENTS=100
# Runs as root in private mount, PID and network namespaces with empty /etc/quanfeld,
# /var/lib/quanfeld and /var/log/quanfeld, so nothing of the machine's own cell is touched.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$here/build/bin}" && pwd)
seconds=${SOAK_SECONDS:-3600}
sample=${SOAK_SAMPLE:-600}
agents=${AGENTS:-100}
for tool in curl prometheus caddy; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is needed (scripts/deps.sh installs it)" >&2; exit 1; }
done

if [ -z "${CORD_SOAK_NS:-}" ]; then
  CORD_SOAK_NS=1 exec unshare --mount --pid --net --fork --kill-child --mount-proc "$0" "$@"
fi
mount --make-rprivate /
ip link set lo up
for d in /etc/quanfeld /var/lib/quanfeld /var/log/quanfeld; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
work=$(mktemp -d /tmp/cord-soak.XXXXXX)
mount -t tmpfs tmpfs "$work"
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
mkdir -p "$HOME"
# Everything started here ends with this namespace's first process.

# The engine's document as the package writes it, for the agents' tiering and WSS targets.
"$here/scripts/engine-document.sh" > /etc/quanfeld/cordtier_cfg.json

wait_url() {
  for _ in $(seq 600); do
    curl -sf -o /dev/null --max-time 2 "$1" && return 0
    sleep 0.1
  done
  echo "soak.sh: $1 did not answer" >&2
  exit 1
}

agent_pids=()
for i in $(seq "$agents"); do
  port=$((20000 + i))
  mkdir -p "$work/agent$i"
  "$bin/cordhost" -p "$port" -l "$work/agent$i" -c "$work/agent$i/none.yml" >/dev/null 2>&1 &
  agent_pids+=($!)
done
for i in $(seq "$agents"); do wait_url "http://127.0.0.1:$((20000 + i))/v1/ping"; done
"$bin/cordhub" --prometheus.scrape-interval 1 >/dev/null 2>&1 &
hub=$!
wait_url http://127.0.0.1:8080/v1/ping
wait_url http://127.0.0.1:8080/prom/-/ready
# An addition that meets Prometheus while it restarts fails; it is tried again.
added=$(date +%s)
for i in $(seq "$agents"); do
  for try in 1 2 3 4 5; do
    answer=$(curl -s -w ' %{http_code}' -H 'Content-Type: application/json' \
      -d "{\"address\":\"127.0.0.1\",\"port\":$((20000 + i))}" http://127.0.0.1:8081/v1/hosts)
    [ "${answer##* }" = 201 ] && break
    [ $try = 5 ] && { echo "soak.sh: adding agent $i failed: $answer" >&2; exit 1; }
    sleep 2
  done
done
echo "$agents agents added in $(($(date +%s) - added)) s"

# Tiering and WSS targets coming and going: a process goes under both on one agent and leaves
# them a little later; at most a few at a time.
churn() {
  local n=0 pid port
  while :; do
    n=$((n + 1))
    port=$((20001 + n % agents))
    sleep 600 &
    pid=$!
    curl -s -o /dev/null -X POST "http://127.0.0.1:$port/v1/tiering/processes/$pid"
    curl -s -o /dev/null -X POST "http://127.0.0.1:$port/v1/wss/processes/$pid?duration=0"
    sleep 2
    curl -s -o /dev/null "http://127.0.0.1:$port/v1/tiering/processes"
    curl -s -o /dev/null "http://127.0.0.1:$port/v1/wss/processes"
    curl -s -o /dev/null -X DELETE "http://127.0.0.1:$port/v1/tiering/processes/$pid"
    curl -s -o /dev/null -X DELETE "http://127.0.0.1:$port/v1/wss/processes/$pid"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
# The front end as a browser left open on it: its page, the host list, a Prometheus query and
# one agent's figures through Caddy, every few seconds.
poll() {
  local n=0
  while :; do
    n=$((n + 1))
    curl -s -o /dev/null http://127.0.0.1:8080/
    curl -s -o /dev/null http://127.0.0.1:8080/v1/hosts
    curl -s -o /dev/null 'http://127.0.0.1:8080/prom/api/v1/query?query=up'
    curl -s -o /dev/null "http://127.0.0.1:8080/127.0.0.1-$((20001 + n % agents))/v1/core/metrics"
    sleep 3
  done
}
churn &
churner=$!
poll &
poller=$!

# The programs measured: the manager, its three children and the first and last agent.
children_named() { pgrep -P "$hub" -f "$1" | head -1; }
prom=$(children_named prometheus)
caddy=$(children_named caddy)
grafana=$(children_named grafana)
declare -A watched=([cordhub]=$hub [prometheus]=$prom [caddy]=$caddy [grafana]=$grafana
                    [cordhost-1]=${agent_pids[0]} [cordhost-$agents]=${agent_pids[-1]})
order=(cordhub prometheus caddy grafana cordhost-1 "cordhost-$agents")
declare -A first_rss first_fds first_thr
figures() {  # PID -> "RSS_KiB FDS THREADS"
  local rss thr fds
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
  thr=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status")
  fds=$(ls "/proc/$1/fd" | wc -l)
  echo "$rss $fds $thr"
}
printf '%-8s %-18s %10s %6s %8s\n' minute program rss_KiB fds threads
row() {
  local minute=$1 name pid f
  for name in "${order[@]}"; do
    pid=${watched[$name]}
    if ! f=$(figures "$pid" 2>/dev/null); then
      printf '%-8s %-18s %s\n' "$minute" "$name" "ENDED (pid $pid)"
      continue
    fi
    printf '%-8s %-18s %10s %6s %8s\n' "$minute" "$name" $f
    if [ "$minute" != 0 ] && [ -z "${first_rss[$name]:-}" ]; then
      read -r first_rss[$name] first_fds[$name] first_thr[$name] <<<"$f"
    fi
  done
  echo "         load $(cut -d' ' -f1-3 /proc/loadavg)"
}
start=$(date +%s)
row 0
next=$sample
while [ "$next" -le "$seconds" ]; do
  wait_for=$((start + next - $(date +%s)))
  [ "$wait_for" -le 0 ] || sleep "$wait_for"
  row "$(awk -v s="$next" 'BEGIN { printf "%g", s / 60 }')"
  next=$((next + sample))
done

echo
echo "change since minute $(awk -v s="$sample" 'BEGIN { printf "%g", s / 60 }'):"
for name in "${order[@]}"; do
  pid=${watched[$name]}
  f=$(figures "$pid" 2>/dev/null) || { echo "$name ended"; continue; }
  read -r rss fds thr <<<"$f"
  awk -v n="$name" -v r="$rss" -v r0="${first_rss[$name]:-$rss}" -v f="$fds" -v f0="${first_fds[$name]:-$fds}" \
      -v t="$thr" -v t0="${first_thr[$name]:-$thr}" 'BEGIN {
    printf "%-18s rss %+.1f %% (aim: within 5 %%), fds %+d, threads %+d\n", n, (r - r0) * 100 / r0, f - f0, t - t0 }'
done
# Each agent is scraped at its three metrics endpoints.
count() { curl -s "http://127.0.0.1:8091/api/v1/query?query=$1" | grep -o '"value":\[[^]]*\]' | grep -o '"[0-9]*"' | tr -d '"' || true; }
echo "scrape targets up at the end: $(count 'count(up==1)') of $(count 'count(up)') ($agents agents)"
kill "$churner" "$poller" 2>/dev/null || true
kill "$hub"
wait "$hub" 2>/dev/null || true
