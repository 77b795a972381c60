#!/usr/bin/env bash
# Prints how `systemd-analyze security --offline=true` rates the three units of the packages
# beside Debian's units of Prometheus and node_exporter (lower is safer; 10 is unsandboxed root):
#
#   scripts/unit-security.sh             the units of this tree (packaging/)
#   scripts/unit-security.sh --installed the units installed under /lib/systemd/system
#
# The aims: the agent and the engine at 5.0 or below, the manager at 2.5 or below. Ends with
# status 1 when one of ours misses its aim. `-v` after the other arguments prints every
# setting that counts against a unit.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
installed=no verbose=no
for a in "$@"; do
  case $a in
    --installed) installed=yes ;;
    -v) verbose=yes ;;
    *) echo "usage: scripts/unit-security.sh [--installed] [-v]" >&2; exit 2 ;;
  esac
done
command -v systemd-analyze >/dev/null || { echo "unit-security.sh: systemd-analyze is missing (package systemd)" >&2; exit 1; }

if [ $installed = yes ]; then
  dir=/lib/systemd/system
  ours=("$dir/cordhost.service" "$dir/cordane-engine@.service" "$dir/cordhub.service")
else
  ours=("$here/packaging/host/cordhost.service" "$here/packaging/engine/cordane-engine@.service"
        "$here/packaging/cell/cordhub.service")
fi
aims=(5.0 5.0 2.5)
debian=(/lib/systemd/system/prometheus.service /lib/systemd/system/prometheus-node-exporter.service)

# rate FILE: "EXPOSURE LEVEL" of the unit file (a template is rated as an instance of itself).
rate() {
  systemd-analyze security --offline=true --no-pager "$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p'
}

status=0
printf '%-34s %-8s %-8s %s\n' UNIT EXPOSURE LEVEL AIM
for i in "${!ours[@]}"; do
  f=${ours[i]}
  [ -f "$f" ] || { echo "unit-security.sh: $f is missing" >&2; exit 1; }
  read -r exposure level < <(rate "$f")
  mark=""
  if awk -v e="$exposure" -v a="${aims[i]}" 'BEGIN { exit !(e > a) }'; then mark=" (missed)"; status=1; fi
  printf '%-34s %-8s %-8s <= %s%s\n' "$(basename "$f")" "$exposure" "$level" "${aims[i]}" "$mark"
done
for f in "${debian[@]}"; do
  if [ -f "$f" ]; then
    read -r exposure level < <(rate "$f")
    printf '%-34s %-8s %-8s Debian\n' "$(basename "$f")" "$exposure" "$level"
  else
    printf '%-34s %-8s %-8s Debian, not installed\n' "$(basename "$f")" - -
  fi
done
if [ $verbose = yes ]; then
  for f in "${ours[@]}"; do
    echo
    echo "$(basename "$f"):"
    systemd-analyze security --offline=true --no-pager "$f" 2>/dev/null | grep -e '✗' -e '^→' || true
  done
fi
exit $status
