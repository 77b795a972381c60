#!/usr/bin/env bash
# Installs the three packages with apt-get in a throw-away root over an operator's existing
# /etc/quanfeld, installs them again (nothing changes), runs the installed cordhost and cordhub
# from their installed places, adds the local agent through Caddy, then removes the packages
# while the programs run (they are stopped; configuration stays) and purges them (nothing of
# ours is left).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
package_root "$@"

# The operator's agent settings, as scripts/run.sh or an earlier install leaves them.
mkdir -p "$ROOT/etc/quanfeld"
printf '# operator\nport: 8095\nlog-dir: /var/log/quanfeld\n' > "$ROOT/etc/quanfeld/cordhost.yml"
caddy_enabled=no
[ -e "$ROOT/etc/systemd/system/multi-user.target.wants/caddy.service" ] && caddy_enabled=yes

note "install"
out=$(install_debs "$HOST_DEB" "$CELL_DEB" "$ENGINE_DEB" 2>&1) || { echo "$out"; fail "apt-get install"; }
grep -q "^# operator" "$ROOT/etc/quanfeld/cordhost.yml" || fail "the operator's cordhost.yml was replaced"
for f in usr/sbin/cordhost usr/sbin/cordhub usr/bin/cordctl usr/lib/cordane-host/lstopo \
         usr/lib/cordane-cell/prometheus/prometheus usr/lib/cordane-cell/caddy/caddy \
         usr/lib/cordane-host/frontend/index.html usr/lib/cordane-cell/frontend/index.html \
         etc/quanfeld/cordhub.yml etc/quanfeld/package_info.json usr/lib/cordane-engine/memory_profiler \
         usr/lib/cordane-engine/data_mover usr/lib/cordane-engine/decision_engine_bw etc/default/cordane-engine; do
  [ -e "$ROOT/$f" ] || fail "/$f missing after install"
done
grep -q '"tiering_mode": "bandwidth"' "$ROOT/etc/quanfeld/cordtier_cfg.json" ||
  fail "no engine configuration document after install"
for prog in memory_profiler data_mover decision_engine_bw; do
  [ -L "$ROOT/etc/systemd/system/multi-user.target.wants/cordane-engine@$prog.service" ] ||
    fail "cordane-engine@$prog.service not enabled"
done
in_root getent passwd cordhub >/dev/null || fail "no system user cordhub"
mode=$(in_root stat -c '%U:%G %a' /etc/quanfeld/cordhub.yml)
[ "$mode" = "root:cordhub 640" ] || fail "cordhub.yml is $mode"
for unit in cordhost cordhub; do
  [ -L "$ROOT/etc/systemd/system/multi-user.target.wants/$unit.service" ] || fail "$unit.service not enabled"
done
if [ $caddy_enabled = yes ]; then
  [ ! -e "$ROOT/etc/systemd/system/multi-user.target.wants/caddy.service" ] || fail "caddy.service still enabled"
  grep -q "disabling Debian's caddy.service" <<<"$out" || fail "no word on why caddy.service was disabled"
fi
for rule in cordane-host cordane-cell; do
  in_root logrotate --debug "/etc/logrotate.d/$rule" 2>&1 | grep -i "error" && fail "logrotate rule $rule"
done

note "second install"
before=$(cd "$ROOT" && find etc/quanfeld etc/systemd usr/lib/cordane-host usr/lib/cordane-cell usr/lib/cordane-engine -printf '%p %s %m %u\n' | sort)
install_debs "$HOST_DEB" "$CELL_DEB" "$ENGINE_DEB" >/dev/null 2>&1 || fail "second apt-get install"
after=$(cd "$ROOT" && find etc/quanfeld etc/systemd usr/lib/cordane-host usr/lib/cordane-cell usr/lib/cordane-engine -printf '%p %s %m %u\n' | sort)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); fail "second install changed files"; }

note "run the installed programs"
in_root /usr/sbin/cordhost >"$ROOT/tmp/cordhost.out" 2>&1 &
wait_http http://127.0.0.1:8095/v1/ping
in_root /usr/sbin/cordhub >"$ROOT/tmp/cordhub.out" 2>&1 &
wait_http http://127.0.0.1:8080/v1/ping
answer=$(curl -s -w ' %{http_code}' -H 'Content-Type: application/json' \
  -d '{"address":"127.0.0.1","port":8095}' http://127.0.0.1:8080/v1/hosts)
[ "${answer##* }" = 201 ] || fail "adding the agent through Caddy: $answer"
wait_http http://127.0.0.1:8080/127.0.0.1-8095/v1/ping 10
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/127.0.0.1-8095/v1/ping)" = 204 ] ||
  fail "agent route through Caddy"
curl -sf http://127.0.0.1:8080/v1/package-info | grep -q '"pkgName":"cordane-cell"' || fail "package-info"
in_root cordctl show-meminfo >/dev/null || fail "installed cordctl against the installed agent"
in_root /usr/lib/cordane-engine/decision_engine_bw --config-dir /etc/quanfeld --rounds 2 >"$ROOT/tmp/engine.out" 2>&1 ||
  fail "the installed engine: $(cat "$ROOT/tmp/engine.out")"
in_root /usr/lib/cordane-engine/memory_profiler >"$ROOT/tmp/profiler.out" 2>&1 &

note "remove while running"
in_root apt-get remove -y -q cordane-engine cordane-cell cordane-host >/dev/null 2>&1 || fail "apt-get remove"
sleep 1
left=$(leftovers 'cordane-|cordhub|cordhost|memory_profiler')
[ -z "$left" ] || fail "still running after removal: $left"
for f in etc/quanfeld/cordhost.yml etc/quanfeld/cordhub.yml etc/logrotate.d/cordane-cell; do
  [ -e "$ROOT/$f" ] || fail "configuration /$f gone after remove"
done
for f in usr/lib/cordane-host usr/lib/cordane-cell usr/lib/cordane-engine usr/sbin/cordhost usr/bin/cordctl; do
  [ ! -e "$ROOT/$f" ] || fail "/$f left after remove"
done

note "purge"
in_root apt-get purge -y -q cordane-engine cordane-cell cordane-host >/dev/null 2>&1 || fail "apt-get purge"
for f in etc/quanfeld var/lib/quanfeld var/log/quanfeld usr/share/cordane-host usr/share/cordane-cell \
         usr/share/doc/cordane-host usr/share/doc/cordane-cell etc/logrotate.d/cordane-host \
         etc/logrotate.d/cordane-cell lib/systemd/system/cordhost.service lib/systemd/system/cordhub.service \
         etc/systemd/system/multi-user.target.wants/cordhost.service \
         etc/systemd/system/multi-user.target.wants/cordhub.service usr/include/cordtier_cfg.h \
         etc/default/cordane-engine usr/share/doc/cordane-engine lib/systemd/system/cordane-engine@.service \
         etc/systemd/system/multi-user.target.wants/cordane-engine@memory_profiler.service; do
  [ ! -e "$ROOT/$f" ] || { ls -la "$ROOT/$f"; fail "/$f left after purge"; }
done
! in_root getent passwd cordhub >/dev/null || fail "system user cordhub left after purge"
! in_root getent group cordhub >/dev/null || fail "group cordhub left after purge"
! in_root dpkg-statoverride --list /etc/quanfeld/cordhub.yml >/dev/null || fail "stat override left"
echo "PASS"
