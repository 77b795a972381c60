#!/usr/bin/env bash
# lintian finds no error and no warning in any of the packages.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
status=0
for pkg in cordane-host cordane-cell cordane-engine; do
  deb=$(deb_of "$pkg")
  note "lintian $deb"
  out=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1) || { status=1; echo "FAIL: lintian on $pkg" >&2; }
  grep -v 'running with root privileges' <<<"$out" || true
done
exit $status
