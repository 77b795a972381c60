# Helpers of the package tests: a throw-away root (an overlay over / in private mount, PID and
# network namespaces, entered with chroot) so that installing, running and purging the packages
# never changes the machine's own system. Sourced by the test scripts.

# fail MESSAGE: ends the test; the tail of the file named by SHOW_LOG, if any, goes with it.
fail() {
  if [ -n "${SHOW_LOG:-}" ] && [ -f "$SHOW_LOG" ]; then tail -40 "$SHOW_LOG" >&2; fi
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "--- $*"; }

# enter_namespaces "$@": re-runs the calling script in fresh namespaces. Everything started
# there dies with the namespace's first process, so nothing outlives the test.
enter_namespaces() {
  if [ -z "${CORD_IN_NS:-}" ]; then
    CORD_IN_NS=1 exec unshare --mount --pid --net --fork --kill-child --mount-proc "$0" "$@"
  fi
  mount --make-rprivate /
  ip link set lo up
}

# make_root: an overlay over / at $ROOT whose changes live in a tmpfs; sets ROOT.
make_root() {
  local t
  t=$(mktemp -d /tmp/cord-root.XXXXXX)
  mount -t tmpfs -o size=2g tmpfs "$t"
  mkdir "$t/upper" "$t/work" "$t/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$t/upper,workdir=$t/work" "$t/root"
  ROOT=$t/root
  mount -t proc proc "$ROOT/proc"
  mount --rbind /dev "$ROOT/dev"
  mount --rbind /sys "$ROOT/sys"
  mount -t tmpfs tmpfs "$ROOT/tmp"
  mount -t tmpfs tmpfs "$ROOT/run"
  mkdir -p "$ROOT/run/lock"
}

# in_root CMD...: runs a command inside the root with a plain environment.
in_root() {
  chroot "$ROOT" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# install_debs DEB...: apt-get install of the given packages (copied into the root), without
# conffile prompts, keeping the operator's files.
install_debs() {
  mkdir -p "$ROOT/tmp/debs"
  cp "$@" "$ROOT/tmp/debs/"
  local args=()
  for d in "$@"; do args+=("/tmp/debs/$(basename "$d")"); done
  in_root apt-get install -y -q -o Dpkg::Options::=--force-confdef \
    -o Dpkg::Options::=--force-confold "${args[@]}"
}

# wait_http URL [SECONDS]: until the URL answers with a status below 500.
wait_http() {
  local url=$1 secs=${2:-30} i code
  for ((i = 0; i < secs * 10; i++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$url" || true)
    if [ "$code" != "000" ] && [ "$code" -lt 500 ]; then return 0; fi
    sleep 0.1
  done
  fail "$url did not answer within ${secs}s"
}

# wait_gone PID [SECONDS]: until the process has ended; its status in WAIT_STATUS.
wait_gone() {
  local pid=$1 secs=${2:-30} i
  for ((i = 0; i < secs * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null && WAIT_STATUS=0 || WAIT_STATUS=$?
      return 0
    fi
    sleep 0.1
  done
  fail "process $pid still running after ${secs}s"
}

# leftovers PATTERN: processes of this namespace whose command line matches, if any.
leftovers() { pgrep -a -f "$1" | grep -v -e "pgrep" -e "$0" || true; }

# deb_of NAME [DIR]: the built package NAME in DIR (default PKG_DIR), or a failure naming the
# script that makes it.
PKG_DIR=${PKG_DIR:-${CORD_BINARY_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}/packages}
deb_of() {
  local dir=${2:-$PKG_DIR} f
  f=$(ls "$dir/$1"_*.deb 2>/dev/null | head -1)
  [ -n "$f" ] || fail "no $1 package in $dir (scripts/package.sh makes it)"
  echo "$f"
}

# package_root "$@": the built packages in HOST_DEB, CELL_DEB and ENGINE_DEB, then a throw-away
# root in fresh namespaces to install them into.
package_root() {
  HOST_DEB=$(deb_of cordane-host)
  CELL_DEB=$(deb_of cordane-cell)
  ENGINE_DEB=$(deb_of cordane-engine)
  enter_namespaces "$@"
  make_root
}
