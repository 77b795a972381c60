#!/usr/bin/env bash
# The installed systemd units pass `systemd-analyze verify`, and `systemd-analyze security` rates
# the agent's and the engine's at 5.0 or below and the manager's at 2.5 or below. Each unit's
# ExecStart, started the way systemd would (ExecStartPre, User, the capability bounding and
# ambient sets, no_new_privs, Environment and EnvironmentFile, LimitNOFILE, UMask,
# StateDirectory/LogsDirectory, a read-only system with the unit's writable paths for
# ProtectSystem=strict, a private /tmp), holds exactly the unit's capabilities, does its jobs and
# ends cleanly on SIGTERM: the agent lists a process of another user with its memory and puts it
# under tiering and WSS profiling, the engine's programs read its pages and measure its working
# set, the manager and everything it runs hold no capability; started by hand as root, the
# manager and its programs keep only the four capabilities root needs for its files and ports.
# The agent starts again once the manager's unit has taken /var/log/quanfeld, and without
# CAP_DAC_OVERRIDE it could not. A manager whose Caddy port is taken ends by itself with the
# operator message and status 0, so Restart=on-failure does not loop.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
package_root "$@"
install_debs "$HOST_DEB" "$CELL_DEB" "$ENGINE_DEB" >/dev/null 2>&1 || fail "apt-get install"

note "systemd-analyze verify"
out=$(in_root systemd-analyze verify /lib/systemd/system/cordane-engine@decision_engine_bw.service 2>&1) ||
  fail "systemd-analyze verify cordane-engine@.service: $out"
if grep -i "cordane-engine" <<<"$out"; then fail "systemd-analyze verify cordane-engine@.service warns"; fi
for unit in cordhost cordhub; do
  out=$(in_root systemd-analyze verify "/lib/systemd/system/$unit.service" 2>&1) ||
    fail "systemd-analyze verify $unit.service: $out"
  # Complaints about other units of the machine are not ours.
  if grep -i "$unit" <<<"$out"; then fail "systemd-analyze verify $unit.service warns"; fi
done

note "systemd-analyze security"
for aim in cordhost.service:5.0 cordane-engine@data_mover.service:5.0 cordhub.service:2.5; do
  unit=${aim%:*}
  level=$(in_root systemd-analyze security --offline=true --no-pager "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$level" ] || fail "no exposure level for $unit"
  echo "$unit: $level"
  awk -v l="$level" -v a="${aim#*:}" 'BEGIN { exit !(l <= a) }' || fail "$unit is rated $level, above ${aim#*:}"
done

# unit_file UNIT: the installed file of a unit; an instance's is its template's.
unit_file() {
  local u=$1
  [[ $u != *@* ]] || u=${u%%@*}@
  echo "$ROOT/lib/systemd/system/$u.service"
}
# unit_value UNIT KEY: the values of KEY in the installed unit, one per line.
unit_value() { sed -n "s/^$2=//p" "$(unit_file "$1")"; }
# unit_caps UNIT KEY: the capabilities of KEY, less those named in DROP.
unit_caps() {
  local c
  for c in $(unit_value "$1" "$2"); do
    [[ " ${DROP:-} " == *" $c "* ]] || echo "$c"
  done
}
# setpriv_caps CAP...: setpriv's form of a capability list.
setpriv_caps() {
  local out=-all c
  for c in "$@"; do
    c=${c,,}
    out+=",+${c#cap_}"
  done
  echo "$out"
}

# start_unit UNIT LOG: starts the unit's ExecStart as systemd would (for UNIT@INSTANCE, its
# template's with %i); with DROP set, less the capabilities it names. Sets UNIT_PID, which is the
# program's own process.
start_unit() {
  local unit=$1 log=$2 user group dir inst="" line ignore
  [[ $unit != *@* ]] || inst=${unit#*@}
  user=$(unit_value "$unit" User)
  group=$(unit_value "$unit" Group)
  group=${group:-$user}
  local bounding ambient
  mapfile -t bounding < <(unit_caps "$unit" CapabilityBoundingSet)
  mapfile -t ambient < <(unit_caps "$unit" AmbientCapabilities)
  local envs=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  local run=(setpriv "--bounding-set=$(setpriv_caps "${bounding[@]}")" "--inh-caps=$(setpriv_caps "${ambient[@]}")"
             "--ambient-caps=$(setpriv_caps "${ambient[@]}")")
  if [ -n "$user" ]; then
    envs+=("HOME=$(chroot "$ROOT" getent passwd "$user" | cut -d: -f6)" "USER=$user" "LOGNAME=$user")
    run+=("--reuid=$user" "--regid=$group" --init-groups)
  fi
  [ "$(unit_value "$unit" NoNewPrivileges)" != yes ] || run+=(--no-new-privs)
  while read -r e; do [ -n "$e" ] && envs+=("$e"); done < <(unit_value "$unit" Environment)
  # systemd raises the hard limit as it likes; here it cannot go above this shell's.
  local nofile
  nofile=$(unit_value "$unit" LimitNOFILE)
  if [ -n "$nofile" ]; then
    [ "$nofile" -le "$(ulimit -Hn)" ] || nofile=$(ulimit -Hn)
    run=(prlimit "--nofile=$nofile:$nofile" "${run[@]}")
  fi
  for dir in $(unit_value "$unit" StateDirectory); do
    mkdir -p "$ROOT/var/lib/$dir"
    [ -z "$user" ] || chroot "$ROOT" chown -R "$user:$group" "/var/lib/$dir"
  done
  for dir in $(unit_value "$unit" LogsDirectory); do
    mkdir -p "$ROOT/var/log/$dir"
    [ -z "$user" ] || chroot "$ROOT" chown -R "$user:$group" "/var/log/$dir"
  done
  # The steps before it, here all with full rights ("+"); "-" lets one fail.
  while read -r line; do
    [ -n "$line" ] || continue
    ignore=no
    while [[ $line == [-+!@:]* ]]; do
      [[ $line != -* ]] || ignore=yes
      line=${line:1}
    done
    # shellcheck disable=SC2086
    in_root $line >/dev/null 2>&1 || [ $ignore = yes ] || fail "$unit: ExecStartPre $line failed"
  done < <(unit_value "$unit" ExecStartPre)
  # ExecStart with the instance and the variables of its EnvironmentFile.
  local file exec=()
  file=$(unit_value "$unit" EnvironmentFile)
  file=${file#-}
  local -A vars=()
  if [ -n "$file" ] && [ -f "$ROOT$file" ]; then
    while IFS='=' read -r k v; do
      [[ $k =~ ^[A-Z_]+$ ]] && vars[$k]=$(eval "echo $v")
    done < "$ROOT$file"
  fi
  set -f
  for w in $(unit_value "$unit" ExecStart); do
    if [[ $w == \$* ]]; then
      # shellcheck disable=SC2206
      exec+=(${vars[${w#\$}]:-})
    else
      exec+=("${w//%i/$inst}")
    fi
  done
  set +f
  (exec unshare --mount bash -euc '
      root=$1 file=$2; shift 2
      val() { sed -n "s/^$1=//p" "$file"; }
      if [ "$(val ProtectSystem)" = strict ]; then
        mount --rbind "$root" "$root"; mount -o remount,bind,ro "$root"
        for d in $(val StateDirectory); do dirs="${dirs:-} /var/lib/$d"; done
        for d in $(val LogsDirectory); do dirs="${dirs:-} /var/log/$d"; done
        for d in $(val ReadWritePaths); do
          d=${d#-}
          case $d in /proc/*) ;; *) [ ! -e "$root$d" ] || dirs="${dirs:-} $d" ;; esac
        done
        for d in ${dirs:-}; do mount --bind "$root$d" "$root$d"; mount -o remount,bind,rw "$root$d"; done
      fi
      [ "$(val PrivateTmp)" != yes ] || mount -t tmpfs tmpfs "$root/tmp"
      [ -z "$(val UMask)" ] || umask "$(val UMask)"
      exec chroot "$root" "$@"' _ "$ROOT" "$(unit_file "$unit")" "${run[@]}" env -i "${envs[@]}" "${exec[@]}") \
    >"$log" 2>&1 &
  UNIT_PID=$!
  SHOW_LOG=$log
}

# stop_unit PID LOG: SIGTERM as systemd sends it; the program must end with status 0.
stop_unit() {
  kill -TERM "$1"
  wait_gone "$1" 30
  [ "$WAIT_STATUS" = 0 ] || { cat "$2"; fail "ended with status $WAIT_STATUS after SIGTERM"; }
}

# caps_of PID SET: the capabilities of a process's set (Eff, Prm, Bnd, Amb, Inh), sorted names.
caps_of() {
  local hex
  hex=$(sed -n "s/^Cap$2:[[:space:]]*//p" "/proc/$1/status")
  capsh --decode="$hex" | sed 's/.*=//' | tr ',' '\n' | { grep -v '^$' || true; } | sort | tr '\n' ' '
}
# has_unit_rights PID UNIT [USER]: the process runs as the unit's user with exactly the unit's
# capabilities in its effective, permitted and bounding sets and no_new_privs.
has_unit_rights() {
  local pid=$1 unit=$2 want set uid
  want=$(unit_caps "$unit" CapabilityBoundingSet | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  for set in Eff Prm Bnd; do
    [ "$(caps_of "$pid" $set)" = "$want" ] || fail "$unit: Cap$set is '$(caps_of "$pid" $set)', wanted '$want'"
  done
  uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
  local user
  user=$(unit_value "$unit" User)
  [ "$uid" = "$(chroot "$ROOT" id -u "${user:-root}")" ] || fail "$unit runs as user $uid"
  grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$pid/status" || fail "$unit runs without no_new_privs"
}

# A process of another user for the agent and the engine to look at.
(exec chroot "$ROOT" setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 600) &
other=$!
for _ in $(seq 100); do [ "$(cat "/proc/$other/comm" 2>/dev/null)" = sleep ] && break; sleep 0.1; done

note "cordhost.service"
start_unit cordhost "$ROOT/tmp/cordhost.out"
agent=$UNIT_PID
wait_http http://127.0.0.1:8090/v1/ping
has_unit_rights "$agent" cordhost
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8090/v1/ping)" = 204 ] || fail "agent ping"
curl -sf http://127.0.0.1:8090/v1/core/topology | grep -q '"NUMANodes":\[{' || fail "topology"
procs=$(curl -sf http://127.0.0.1:8090/v1/core/processes) || fail "GET /v1/core/processes"
python3 -c '
import json, sys
p = [p for p in json.loads(sys.argv[1]) if p["PID"] == int(sys.argv[2])]
sys.exit(0 if p and p[0]["user"] == "nobody" and p[0].get("DRAMUsage", 0) > 0 else 1)' "$procs" "$other" ||
  fail "the process of another user is not listed with its memory: $procs"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:8090/v1/tiering/process/$other")" = 204 ] ||
  fail "tiering a process"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:8090/v1/wss/processes/$other?duration=0")" = 200 ] ||
  fail "profiling a process"
# This machine may lack dmi-sysfs; nothing else may fail.
if grep -e " Without " -e "Failed" "$ROOT/tmp/cordhost.out" | grep -v dmi-sysfs; then fail "the agent lacks a right"; fi

note "cordane-engine@.service"
# Short rounds, as an operator may set them.
echo 'ENGINE_OPTS="--interval-ms 200"' > "$ROOT/etc/default/cordane-engine"
progs=(memory_profiler data_mover decision_engine_bw) engine=()
for prog in "${progs[@]}"; do
  start_unit "cordane-engine@$prog" "$ROOT/tmp/$prog.out"
  engine+=("$UNIT_PID")
done
for i in 0 1 2; do
  for _ in $(seq 100); do grep -q "started" "$ROOT/tmp/${progs[i]}.out" && break; sleep 0.1; done
  grep -q "started" "$ROOT/tmp/${progs[i]}.out" || fail "${progs[i]} did not start"
  has_unit_rights "${engine[i]}" "cordane-engine@${progs[i]}"
done
# The profiler's figures for the target: its pages read and its soft-dirty bits cleared.
for _ in $(seq 100); do
  curl -sf http://127.0.0.1:8090/v1/wss/metrics | grep -q "^wss_total_bytes{pid=\"$other\"}" && break
  sleep 0.2
done
curl -sf http://127.0.0.1:8090/v1/wss/metrics | grep -q "^wss_total_bytes{pid=\"$other\"}" ||
  { cat "$ROOT/tmp/memory_profiler.out"; fail "no working set for the target"; }
sleep 1
for i in 0 1 2; do
  if grep -i -e " Without " -e "Failed" -e "denied" -e "not permitted" "$ROOT/tmp/${progs[i]}.out"; then
    fail "${progs[i]} lacks a right"
  fi
  stop_unit "${engine[i]}" "$ROOT/tmp/${progs[i]}.out"
done
stop_unit "$agent" "$ROOT/tmp/cordhost.out"
kill "$other"

note "cordhub.service"
start_unit cordhub "$ROOT/tmp/cordhub.out"
hub=$UNIT_PID
wait_http http://127.0.0.1:8081/v1/ping
# Caddy and Prometheus, run by the system user with the unit's HOME, answer too.
wait_http http://127.0.0.1:8080/v1/ping
wait_http http://127.0.0.1:8091/-/ready
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/v1/ping)" = 204 ] || fail "ping through Caddy"
[ -d "$ROOT/var/lib/quanfeld/home" ] || fail "Caddy's state is not under the unit's HOME"
[ "$(in_root stat -c %U /var/lib/quanfeld/cell.db)" = cordhub ] || fail "cell.db not owned by cordhub"
has_unit_rights "$hub" cordhub
# Prometheus and Caddy (the package brings no Grafana).
children=$(pgrep -P "$hub" | tr '\n' ' ')
[ "$(wc -w <<<"$children")" -ge 2 ] || fail "the manager runs only '$children'"
for pid in $children; do
  for set in Eff Prm Bnd Amb Inh; do
    [ -z "$(caps_of "$pid" $set)" ] || fail "$(cat "/proc/$pid/comm") holds Cap$set $(caps_of "$pid" $set)"
  done
done
stop_unit "$hub" "$ROOT/tmp/cordhub.out"
sleep 1
left=$(leftovers 'cordane-cell|cordhub')
[ -z "$left" ] || fail "left running after SIGTERM: $left"
grep -q "Stopped Caddy" "$ROOT/tmp/cordhub.out" || { cat "$ROOT/tmp/cordhub.out"; fail "no orderly stop"; }

note "cordhost.service after cordhub.service took /var/log/quanfeld"
[ "$(in_root stat -c %U /var/log/quanfeld/cordhost.log)" = cordhub ] ||
  fail "the manager's unit left /var/log/quanfeld as it was: nothing to show here"
DROP=CAP_DAC_OVERRIDE start_unit cordhost "$ROOT/tmp/cordhost-nodac.out"
wait_gone "$UNIT_PID" 30
[ "$WAIT_STATUS" != 0 ] || fail "the agent started without CAP_DAC_OVERRIDE: the unit need not give it"
grep -q "Failed to open log file /var/log/quanfeld/cordhost.log" "$ROOT/tmp/cordhost-nodac.out" ||
  { cat "$ROOT/tmp/cordhost-nodac.out"; fail "no word on the log file"; }
start_unit cordhost "$ROOT/tmp/cordhost-again.out"
wait_http http://127.0.0.1:8090/v1/ping
stop_unit "$UNIT_PID" "$ROOT/tmp/cordhost-again.out"

note "cordhub started by hand as root"
# It gives up all but what root needs for the files its unit left to the cordhub user and for
# ports below 1024, and so does everything it runs; it still serves.
(exec chroot "$ROOT" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
   LANG=C.UTF-8 /usr/sbin/cordhub) >"$ROOT/tmp/cordhub-root.out" 2>&1 &
hub=$!
SHOW_LOG=$ROOT/tmp/cordhub-root.out
wait_http http://127.0.0.1:8081/v1/ping
wait_http http://127.0.0.1:8080/v1/ping
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/v1/ping)" = 204 ] || fail "ping through Caddy"
kept="cap_dac_override cap_dac_read_search cap_fowner cap_net_bind_service "
children=$(pgrep -P "$hub" | tr '\n' ' ')
[ "$(wc -w <<<"$children")" -ge 2 ] || fail "the manager runs only '$children'"
for pid in $hub $children; do
  for set in Eff Prm Bnd; do
    [ "$(caps_of "$pid" $set)" = "$kept" ] || fail "$(cat "/proc/$pid/comm") holds Cap$set $(caps_of "$pid" $set)"
  done
  grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$pid/status" || fail "$(cat "/proc/$pid/comm") runs without no_new_privs"
done
stop_unit "$hub" "$ROOT/tmp/cordhub-root.out"
sleep 1
left=$(leftovers 'cordane-cell|cordhub')
[ -z "$left" ] || fail "left running after SIGTERM: $left"

note "cordhub.service with Caddy's port taken"
python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8080)); s.listen(); time.sleep(120)' &
blocker=$!
sleep 0.5
start_unit cordhub "$ROOT/tmp/cordhub-busy.out"
wait_gone "$UNIT_PID" 60
kill "$blocker"
grep -q "port is in use. Please modify /etc/quanfeld/cordhub.yml" "$ROOT/tmp/cordhub-busy.out" ||
  { cat "$ROOT/tmp/cordhub-busy.out"; fail "no operator message for the taken port"; }
[ "$WAIT_STATUS" = 0 ] || fail "a taken port ends the manager with status $WAIT_STATUS: Restart=on-failure would loop"
left=$(leftovers 'cordane-cell|cordhub')
[ -z "$left" ] || fail "left running after the port conflict: $left"
echo "PASS"
