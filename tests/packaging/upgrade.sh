#!/usr/bin/env bash
# Upgrades the three packages in place, in a throw-away root, from the same tree built at an
# earlier version (OLD_PKG_DIR, made by `VERSION=... PKG_OUT=... scripts/package.sh`): with a
# cell registered, tiering and WSS targets set and the operator's configuration files changed,
# apt-get installs the new packages as unattended upgrades do (no terminal, conffile questions
# answered with the defaults). The maintainer scripts ask systemd to restart the services; a
# stand-in systemctl does that for the programs running here. Everything set before must be
# there after, the cell up again within 30 s, and the old version, installed again over the
# new one's files, must refuse them untouched.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
OLD_PKG_DIR=${OLD_PKG_DIR:-$PKG_DIR-old}
OLD_HOST=$(deb_of cordane-host "$OLD_PKG_DIR")
OLD_CELL=$(deb_of cordane-cell "$OLD_PKG_DIR")
OLD_ENGINE=$(deb_of cordane-engine "$OLD_PKG_DIR")
package_root "$@"
deb_version() { dpkg-deb -f "$1" Version; }
old=$(deb_version "$OLD_CELL")
new=$(deb_version "$CELL_DEB")
dpkg --compare-versions "$old" lt "$new" || fail "the earlier packages ($old) are not older than the new ($new)"

# A systemd as the maintainer scripts see it: /run/systemd/system, and a systemctl that records
# each call and restarts the programs of this test as their units would (in place of the real
# one, in the root's own layer).
mkdir -p "$ROOT/run/systemd/system"
rm -f "$ROOT/usr/sbin/policy-rc.d"
cat > "$ROOT/usr/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >> /run/systemctl.calls
for a in "$@"; do case $a in --*) ;; *) verb=$a; break ;; esac; done
case $verb in
  is-enabled) case "$*" in *cordhost*|*cordhub*|*cordane-engine*) echo enabled; exit 0 ;; esac
              echo disabled; exit 1 ;;
  is-active) case "$*" in *cordhost*|*cordhub*) exit 0 ;; esac; exit 3 ;;
  --version) echo "systemd 252 (252)"; exit 0 ;;
  restart|start)
    for u in "$@"; do
      case $u in
        cordhost.service|cordhub.service)
          p=${u%.service}
          if [ -f "/run/$p.pid" ]; then
            pid=$(cat "/run/$p.pid")
            kill "$pid" 2>/dev/null || true
            while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
          fi
          setsid "/usr/sbin/$p" >>"/tmp/$p.out" 2>&1 </dev/null &
          echo $! > "/run/$p.pid" ;;
      esac
    done ;;
esac
exit 0
EOF
chmod 0755 "$ROOT/usr/bin/systemctl"
# Started as systemd would start the units.
start() { in_root systemctl start "$1.service"; }

note "install $old"
mkdir -p "$ROOT/etc/quanfeld"
printf '# operator\nport: 8095\nlog-dir: /var/log/quanfeld\n' > "$ROOT/etc/quanfeld/cordhost.yml"
install_debs "$OLD_HOST" "$OLD_CELL" "$OLD_ENGINE" >"$ROOT/tmp/install-old.out" 2>&1 ||
  { cat "$ROOT/tmp/install-old.out"; fail "apt-get install of $old"; }
in_root cordctl --version | grep -q "v$old-release-" || fail "cordctl $old says $(in_root cordctl --version)"

# The operator's changes to the files the packages ship as conffiles.
sed -i 's/^  scrape-interval: 30$/  scrape-interval: 20 # operator/' "$ROOT/etc/quanfeld/cordhub.yml"
grep -q "scrape-interval: 20 # operator" "$ROOT/etc/quanfeld/cordhub.yml" || fail "no scrape-interval: 30 to change"
echo '# operator' >> "$ROOT/etc/default/cordane-engine"
echo '# operator' >> "$ROOT/etc/logrotate.d/cordane-cell"

note "a cell of $old at work"
start cordhost
wait_http http://127.0.0.1:8095/v1/ping
start cordhub
wait_http http://127.0.0.1:8080/v1/ping
for body in '{"address":"127.0.0.1","port":8095}' '{"address":"localhost","port":8095}' '{"address":"127.0.0.2","port":8095}'; do
  answer=$(curl -s -w ' %{http_code}' -H 'Content-Type: application/json' -d "$body" http://127.0.0.1:8081/v1/hosts)
  [ "${answer##* }" = 201 ] || fail "adding $body: $answer"
done
[ "$(curl -s -o /dev/null -w '%{http_code}' -X DELETE http://127.0.0.1:8081/v1/hosts/2)" = 204 ] || fail "removing host 2"
# Processes under tiering and WSS, and the tiering settings.
sleep 1000 & tiered=$!
sleep 1000 & watched=$!
for req in "POST /v1/tiering/processes/$tiered" "POST /v1/wss/processes/$watched?duration=0"; do
  code=$(curl -s -o "$ROOT/tmp/answer" -w '%{http_code}' -X "${req% *}" "http://127.0.0.1:8095${req#* }")
  [ "${code:0:1}" = 2 ] || fail "$req: $code $(cat "$ROOT/tmp/answer")"
done
code=$(curl -s -o "$ROOT/tmp/answer" -w '%{http_code}' -H 'Content-Type: application/json' \
  -d '{"enable":true,"policy":"latency","threshold":77,"DRAMCXLRatio":0.25}' http://127.0.0.1:8095/v1/tiering/config)
[ "${code:0:1}" = 2 ] || fail "tiering config: $code $(cat "$ROOT/tmp/answer")"

hosts=$(curl -sf http://127.0.0.1:8081/v1/hosts)
tiering=$(curl -sf http://127.0.0.1:8095/v1/tiering/config)
targets=$(curl -sf http://127.0.0.1:8095/v1/tiering/processes)
wss=$(curl -sf http://127.0.0.1:8095/v1/wss/processes)
grep -qw "$tiered" <<<"$targets" || fail "no tiering target $tiered in $targets"
grep -qw "$watched" <<<"$wss" || fail "no WSS target $watched in $wss"
conffiles() { (cd "$ROOT" && md5sum etc/quanfeld/cordhost.yml etc/quanfeld/cordhub.yml etc/default/cordane-engine \
  etc/logrotate.d/cordane-cell); }
kept=$(conffiles)
old_pids="$(cat "$ROOT/run/cordhost.pid") $(cat "$ROOT/run/cordhub.pid")"

note "upgrade to $new"
: > "$ROOT/run/systemctl.calls"
started=$(date +%s)
install_debs "$HOST_DEB" "$CELL_DEB" "$ENGINE_DEB" >"$ROOT/tmp/upgrade.out" 2>&1 ||
  { cat "$ROOT/tmp/upgrade.out"; fail "apt-get install of $new over $old"; }
for p in cordane-host cordane-cell cordane-engine; do
  v=$(in_root dpkg-query -W -f '${Version} ${Status}' "$p")
  [ "$v" = "$new install ok installed" ] || fail "$p after the upgrade: $v"
done
calls=$(cat "$ROOT/run/systemctl.calls")
for unit in cordhost.service cordhub.service cordane-engine@memory_profiler.service; do
  grep -q "restart.*$unit" <<<"$calls" || { echo "$calls"; fail "the upgrade did not restart $unit"; }
done
grep -q "^stop\|--quiet stop" <<<"$calls" && { echo "$calls"; fail "the upgrade stopped a service instead of restarting it"; }
[ "$(conffiles)" = "$kept" ] || { conffiles; fail "the operator's configuration files changed"; }
grep -q "scrape-interval: 20 # operator" "$ROOT/etc/quanfeld/cordhub.yml" || fail "cordhub.yml lost the operator's change"

wait_http http://127.0.0.1:8095/v1/ping 30
wait_http http://127.0.0.1:8080/v1/ping 30
wait_http http://127.0.0.1:8080/127.0.0.1-8095/v1/ping 30
for pid in $old_pids; do kill -0 "$pid" 2>/dev/null && fail "the $old program $pid still runs"; done
took=$(($(date +%s) - started))
note "back up ${took}s after the upgrade began"
in_root cordctl --version | grep -q "v$new-release-" || fail "cordctl after the upgrade: $(in_root cordctl --version)"
in_root /usr/sbin/cordhub --version | grep -q "v$new-release-" || fail "cordhub after the upgrade"
[ "$(curl -sf http://127.0.0.1:8081/v1/hosts)" = "$hosts" ] || fail "hosts after the upgrade: $(curl -s http://127.0.0.1:8081/v1/hosts), before: $hosts"
[ "$(curl -sf http://127.0.0.1:8095/v1/tiering/config)" = "$tiering" ] || fail "tiering settings after the upgrade"
[ "$(curl -sf http://127.0.0.1:8095/v1/tiering/processes)" = "$targets" ] || fail "tiering targets after the upgrade"
[ "$(curl -sf http://127.0.0.1:8095/v1/wss/processes)" = "$wss" ] || fail "WSS targets after the upgrade"
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/127.0.0.2-8095/v1/ping)" = 204 ] ||
  fail "route of host 3 after the upgrade"
curl -sf http://127.0.0.1:8080/v1/package-info | grep -q "\"version\":\"$new\"" || fail "package-info after the upgrade"
# The settings the operator changed are the ones in force.
wait_http http://127.0.0.1:8091/-/ready 30
grep -q "scrape_interval: 20s" "$ROOT/var/lib/quanfeld/prometheus/conf.yml" ||
  fail "Prometheus does not scrape every 20s: $(grep scrape_interval "$ROOT/var/lib/quanfeld/prometheus/conf.yml")"
# A new host goes after the ones kept, with the next number.
answer=$(curl -s -H 'Content-Type: application/json' -d '{"address":"127.0.0.3","port":8095}' http://127.0.0.1:8081/v1/hosts)
[ "$answer" = '{"ID":4,"address":"127.0.0.3","port":8095}' ] || fail "addition after the upgrade: $answer"
# The next change to the engine's document records the new version as its writer.
code=$(curl -s -o "$ROOT/tmp/answer" -w '%{http_code}' -X POST "http://127.0.0.1:8095/v1/tiering/processes/$tiered")
[ "${code:0:1}" = 2 ] || fail "tiering target after the upgrade: $code $(cat "$ROOT/tmp/answer")"
grep -q "\"cordtier_version\": \"$new\"" "$ROOT/etc/quanfeld/cordtier_cfg.json" ||
  fail "the engine's document does not record $new: $(cat "$ROOT/etc/quanfeld/cordtier_cfg.json")"

note "$old over $new's files"
kill "$(cat "$ROOT/run/cordhub.pid")" "$(cat "$ROOT/run/cordhost.pid")"
wait_gone "$(cat "$ROOT/run/cordhub.pid")"
wait_gone "$(cat "$ROOT/run/cordhost.pid")"
rm -f "$ROOT/run/cordhub.pid" "$ROOT/run/cordhost.pid"
sums=$(cd "$ROOT" && md5sum var/lib/quanfeld/cell.db etc/quanfeld/cordtier_cfg.json)
mkdir -p "$ROOT/tmp/old"
cp "$OLD_HOST" "$OLD_CELL" "$OLD_ENGINE" "$ROOT/tmp/old/"
in_root sh -c 'dpkg -i --force-downgrade --force-confold /tmp/old/*.deb' >"$ROOT/tmp/downgrade.out" 2>&1 ||
  { cat "$ROOT/tmp/downgrade.out"; fail "dpkg -i of $old"; }
sleep 1
out=$(timeout 30 chroot "$ROOT" /usr/sbin/cordhub 2>&1) && fail "cordhub $old ran on $new's registry: $out"
grep -q "last written by version $new, newer than this version $old" <<<"$out" || fail "cordhub $old said: $out"
start cordhost
wait_http http://127.0.0.1:8095/v1/ping
answer=$(curl -s -w ' %{http_code}' http://127.0.0.1:8095/v1/tiering/processes)
[ "${answer##* }" = 500 ] && grep -q "last written by version $new, newer than this version $old" <<<"$answer" ||
  fail "cordhost $old on $new's engine document: $answer"
curl -s -o /dev/null -X POST "http://127.0.0.1:8095/v1/tiering/processes/$$" || true
[ "$(cd "$ROOT" && md5sum var/lib/quanfeld/cell.db etc/quanfeld/cordtier_cfg.json)" = "$sums" ] ||
  fail "$old changed $new's registry or engine document"
kill "$tiered" "$watched" "$(cat "$ROOT/run/cordhost.pid")" 2>/dev/null || true
echo "PASS"
