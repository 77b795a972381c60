#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground (Ctrl-C stops it).
# Extra arguments go to cordhost, e.g. scripts/run.sh --port 9000 --log-dir /tmp/cordane-log
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
"$here/scripts/build.sh"
exec "$here/build/bin/cordhost" "$@"
