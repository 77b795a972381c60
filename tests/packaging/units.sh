#!/usr/bin/env bash
# The systemd units pass `systemd-analyze verify` once installed, and each unit's ExecStart,
# started the way systemd would (User, Environment, StateDirectory/LogsDirectory, a read-only
# system for ProtectSystem=strict, a private /tmp), comes up and ends cleanly on SIGTERM.
# A manager whose Caddy port is taken ends by itself with the operator message and status 0,
# so Restart=on-failure does not loop.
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

# unit_value UNIT KEY: the values of KEY in the installed unit, one per line.
unit_value() { sed -n "s/^$2=//p" "$ROOT/lib/systemd/system/$1.service"; }

# start_unit UNIT LOG: starts the unit's ExecStart as systemd would; sets UNIT_PID, which is
# the program's own process.
start_unit() {
  local unit=$1 log=$2 user group dir
  user=$(unit_value "$unit" User); group=$(unit_value "$unit" Group)
  group=${group:-$user}
  local envs=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8) run=()
  if [ -n "$user" ]; then
    envs+=("HOME=$(chroot "$ROOT" getent passwd "$user" | cut -d: -f6)" "USER=$user" "LOGNAME=$user")
    run=(setpriv "--reuid=$user" "--regid=$group" --init-groups)
  fi
  while read -r e; do [ -n "$e" ] && envs+=("$e"); done < <(unit_value "$unit" Environment)
  if [ "$(unit_value "$unit" NoNewPrivileges)" = yes ]; then
    [ ${#run[@]} -gt 0 ] || run=(setpriv)
    run+=(--no-new-privs)
  fi
  for dir in $(unit_value "$unit" StateDirectory); do
    mkdir -p "$ROOT/var/lib/$dir"
    [ -z "$user" ] || chroot "$ROOT" chown -R "$user:$group" "/var/lib/$dir"
  done
  for dir in $(unit_value "$unit" LogsDirectory); do
    mkdir -p "$ROOT/var/log/$dir"
    [ -z "$user" ] || chroot "$ROOT" chown -R "$user:$group" "/var/log/$dir"
  done
  # shellcheck disable=SC2046
  (exec unshare --mount bash -euc '
      root=$1 unit=$2; shift 2
      val() { sed -n "s/^$1=//p" "$root/lib/systemd/system/$unit.service"; }
      if [ "$(val ProtectSystem)" = strict ]; then
        mount --rbind "$root" "$root"; mount -o remount,bind,ro "$root"
        for d in $(val StateDirectory); do dirs="${dirs:-} /var/lib/$d"; done
        for d in $(val LogsDirectory); do dirs="${dirs:-} /var/log/$d"; done
        for d in ${dirs:-}; do mount --bind "$root$d" "$root$d"; mount -o remount,bind,rw "$root$d"; done
      fi
      [ "$(val PrivateTmp)" != yes ] || mount -t tmpfs tmpfs "$root/tmp"
      exec chroot "$root" "$@"' _ "$ROOT" "$unit" "${run[@]}" env -i "${envs[@]}" \
      $(unit_value "$unit" ExecStart)) >"$log" 2>&1 &
  UNIT_PID=$!
  SHOW_LOG=$log
}

# stop_unit PID LOG: SIGTERM as systemd sends it; the program must end with status 0.
stop_unit() {
  kill -TERM "$1"
  wait_gone "$1" 30
  [ "$WAIT_STATUS" = 0 ] || { cat "$2"; fail "ended with status $WAIT_STATUS after SIGTERM"; }
}

note "cordhost.service"
start_unit cordhost "$ROOT/tmp/cordhost.out"
wait_http http://127.0.0.1:8090/v1/ping
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8090/v1/ping)" = 204 ] || fail "agent ping"
stop_unit "$UNIT_PID" "$ROOT/tmp/cordhost.out"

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
stop_unit "$hub" "$ROOT/tmp/cordhub.out"
sleep 1
left=$(leftovers 'cordane-cell|cordhub')
[ -z "$left" ] || fail "left running after SIGTERM: $left"
grep -q "Stopped Caddy" "$ROOT/tmp/cordhub.out" || { cat "$ROOT/tmp/cordhub.out"; fail "no orderly stop"; }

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
