#!/usr/bin/env bash
# Builds the Debian packages cordane-host, cordane-cell and cordane-engine into build/packages/
# (BUILD_DIR to change the build folder) from the programs in build/. Arguments name the
# packages to make (host, cell, engine); without any, all three. Needs root for a private /etc while help2man runs cordctl.
# VERSION builds them at another package version than the changelog's newest (the upgrade test
# makes an earlier one that way) and PKG_OUT puts them elsewhere; the build is set back to its
# own version afterwards, its programs relinked.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
pkgsrc=$here/packaging
out=${PKG_OUT:-$build/packages}
work=$build/packaging
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(host cell engine)
umask 022

targets=()
for w in "${which[@]}"; do
  case $w in
    host) targets+=(cordhost cordctl cordtier_shared) ;;
    cell) targets+=(cordhub) ;;
    engine) targets+=(engine_memory_profiler engine_data_mover engine_decision_engine_bw) ;;
    *) echo "package.sh: unknown package $w (host, cell or engine)" >&2; exit 2 ;;
  esac
done
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -G Ninja >/dev/null
if [ -n "${VERSION:-}" ]; then
  saved=$(sed -n 's/^CORD_PACKAGE_VERSION:STRING=//p' "$build/CMakeCache.txt")
  # Only the generated version file changes: the programs are relinked, not rebuilt.
  trap 'cmake -S "$here" -B "$build" -DCORD_PACKAGE_VERSION="$saved" >/dev/null &&
        cmake --build "$build" --target "${targets[@]}" cord_stage >/dev/null' EXIT
  cmake -S "$here" -B "$build" -DCORD_PACKAGE_VERSION="$VERSION" >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" cord_stage >/dev/null

# The build's package version, as the programs carry it.
version=$(sed -n 's/^CORD_PACKAGE_VERSION_USED:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no package version in $build/CMakeCache.txt" >&2; exit 1; }
# Reproducible when SOURCE_DATE_EPOCH is set.
epoch=${SOURCE_DATE_EPOCH:-$(date +%s)}
build_time=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
bin=$build/bin
mkdir -p "$out"

# install_file MODE SRC DEST
install_file() { install -D -m "$1" "$2" "$3"; }
install_prog() { install -D -m 0755 "$1" "$2" && strip --strip-unneeded --remove-section=.comment --remove-section=.note "$2"; }
gz() { gzip -9n -c "$1" > "$2"; chmod 0644 "$2"; }

# man_page ROOT PROGRAM SECTION DESCRIPTION DEST: from --help of the staged PROGRAM (its
# installed path) run from its installed place, so defaults beside the executable show as they
# will be installed; in a private /etc that holds the agent's default settings (cordctl will not
# even print its help without them) and a log directory that lives only as long as the namespace.
man_page() {
  local root=$1 prog=$2 section=$3 desc=$4 dest=$5
  unshare -m bash -euc '
    root=$1 prog=$2; shift 2
    t=$(mktemp -d); mount -t tmpfs tmpfs "$t"; mkdir -p "$t/log" "$t/etc/u" "$t/etc/w" "$t/lib/u" "$t/lib/w"
    mount -t overlay overlay -o lowerdir=/etc,upperdir="$t/etc/u",workdir="$t/etc/w" /etc
    mount -t overlay overlay -o lowerdir=/usr/lib,upperdir="$t/lib/u",workdir="$t/lib/w" /usr/lib
    dir=$(dirname "$prog"); mkdir -p "$dir"; mount --bind "$root$dir" "$dir"
    mkdir -p /etc/quanfeld
    printf "port: 8090\nlog-dir: %s\n" "$t/log" > /etc/quanfeld/cordhost.yml
    help2man -N --no-discard-stderr -s "$1" -n "$2" --version-string="$3" "$prog"' \
    _ "$root" "$prog" "$section" "$desc" "$version" > "$work/man.tmp"
  mkdir -p "$(dirname "$dest")"
  gz "$work/man.tmp" "$dest"
  rm -f "$work/man.tmp"
}

# docs ROOT PACKAGE: copyright and changelog where Debian keeps them.
docs() {
  local doc=$1/usr/share/doc/$2
  mkdir -p "$doc"
  install -m 0644 "$pkgsrc/copyright" "$doc/copyright"
  # The newest entry names the version built; older entries stay as they are.
  sed -e "s/@PACKAGE@/$2/" -e "1s/([^)]*)/($version)/" "$pkgsrc/changelog" > "$work/changelog"
  gz "$work/changelog" "$doc/changelog.gz"
}

# shlib_depends FILE...: the libraries' packages the binaries need.
shlib_depends() {
  local d=$work/shlibs
  rm -rf "$d"; mkdir -p "$d/debian"
  printf 'Source: cordane\n\nPackage: cordane\nArchitecture: any\n' > "$d/debian/control"
  (cd "$d" && dpkg-shlibdeps -O "$@" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# finish ROOT PACKAGE SCRIPTS_DIR DEPENDS DESCRIPTION: control files, then the .deb.
finish() {
  local root=$1 pkg=$2 scripts=$3 depends=$4 desc=$5
  mkdir -p "$root/DEBIAN"
  for s in postinst prerm postrm; do install -m 0755 "$scripts/$s" "$root/DEBIAN/$s"; done
  (cd "$root" && find etc -type f | sed 's|^|/|' | sort) > "$root/DEBIAN/conffiles"
  local size
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  {
    echo "Package: $pkg"
    echo "Version: $version"
    echo "Architecture: $(dpkg --print-architecture)"
    echo "Maintainer: Cordane developers <packages@cordane.example.com>"
    echo "Installed-Size: $size"
    echo "Depends: $depends"
    echo "Section: admin"
    echo "Priority: optional"
    echo "Description: $desc"
  } > "$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    > "$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"
  rm -f "$out/${pkg}_"*.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_$(dpkg --print-architecture).deb" >/dev/null
  echo "$out/${pkg}_${version}_$(dpkg --print-architecture).deb"
}

# The programs live in one directory with their companions; static files are in /usr/share
# and linked from there, so the directory of the running executable holds everything.
package_host() {
  local root=$work/cordane-host lib=usr/lib/cordane-host
  rm -rf "$root"; mkdir -p "$root"
  install_prog "$bin/cordhost" "$root/$lib/cordhost"
  install_prog "$bin/cordctl" "$root/$lib/cordctl"
  install_prog "$build/lib/libcordtier.so" "$root/$lib/libcordtier.so"
  chmod 0644 "$root/$lib/libcordtier.so"
  install_file 0644 "$build/include/cordtier_cfg.h" "$root/usr/include/cordtier_cfg.h"
  mkdir -p "$root/usr/share/cordane-host"
  cp -r "$bin/frontend" "$root/usr/share/cordane-host/frontend"
  ln -s ../../share/cordane-host/frontend "$root/$lib/frontend"
  for tool in lstopo cxl numastat; do ln -s "../../bin/$tool" "$root/$lib/$tool"; done
  mkdir -p "$root/usr/sbin" "$root/usr/bin"
  ln -s ../lib/cordane-host/cordhost "$root/usr/sbin/cordhost"
  ln -s ../lib/cordane-host/cordctl "$root/usr/bin/cordctl"
  install_file 0644 "$pkgsrc/host/cordhost.yml" "$root/etc/quanfeld/cordhost.yml"
  install_file 0644 "$pkgsrc/host/logrotate" "$root/etc/logrotate.d/cordane-host"
  install_file 0644 "$pkgsrc/host/cordhost.service" "$root/lib/systemd/system/cordhost.service"
  man_page "$root" "/$lib/cordhost" 8 "Cordane compute host agent" "$root/usr/share/man/man8/cordhost.8.gz"
  man_page "$root" "/$lib/cordctl" 1 "Cordane memory and topology of the local host" \
    "$root/usr/share/man/man1/cordctl.1.gz"
  docs "$root" cordane-host
  install_file 0644 "$pkgsrc/host/README.Debian" "$root/usr/share/doc/cordane-host/README.Debian"
  install_file 0644 "$pkgsrc/host/web-config.yml" "$root/usr/share/doc/cordane-host/examples/web-config.yml"
  find "$root" -type d -exec chmod 0755 {} +
  local shlibs
  shlibs=$(shlib_depends "$root/$lib/cordhost" "$root/$lib/cordctl" "$root/$lib/libcordtier.so")
  finish "$root" cordane-host "$pkgsrc/host" "$shlibs, hwloc, numactl, ndctl, kmod" \
"Cordane tiered-memory host agent and cordctl
 The host agent cordhost runs on every compute host of a Cordane cell. It
 reports the hardware topology (NUMA nodes, DIMMs, CXL memory devices),
 processes with their DRAM and CXL memory, exports host, tiering and
 working-set-size metrics for Prometheus, and drives the page-tiering engine
 through its configuration files, all over a REST API (port 8090).
 .
 The package also holds cordctl, which prints the local host's memory per
 NUMA node and its topology, and the engine control library libcordtier
 with its header."
}

package_cell() {
  local root=$work/cordane-cell lib=usr/lib/cordane-cell
  rm -rf "$root"; mkdir -p "$root"
  install_prog "$bin/cordhub" "$root/$lib/cordhub"
  mkdir -p "$root/usr/share/cordane-cell"
  cp -r "$bin/frontend" "$root/usr/share/cordane-cell/frontend"
  ln -s ../../share/cordane-cell/frontend "$root/$lib/frontend"
  # The monitoring stack's installation directories hold Debian's programs; Grafana is not
  # in Debian, so its place stays empty for the operator's (see README.Debian).
  mkdir -p "$root/$lib/prometheus" "$root/$lib/caddy" "$root/$lib/grafana/bin"
  ln -s ../../../bin/prometheus "$root/$lib/prometheus/prometheus"
  ln -s ../../../bin/caddy "$root/$lib/caddy/caddy"
  mkdir -p "$root/usr/sbin"
  ln -s ../lib/cordane-cell/cordhub "$root/usr/sbin/cordhub"
  install_file 0644 "$pkgsrc/cell/cordhub.yml" "$root/etc/quanfeld/cordhub.yml"
  printf '{"pkgName":"cordane-cell","version":"%s","buildTime":"%s"}\n' "$version" "$build_time" \
    > "$work/package_info.json"
  install_file 0644 "$work/package_info.json" "$root/etc/quanfeld/package_info.json"
  install_file 0644 "$pkgsrc/cell/logrotate" "$root/etc/logrotate.d/cordane-cell"
  install_file 0644 "$pkgsrc/cell/cordhub.service" "$root/lib/systemd/system/cordhub.service"
  man_page "$root" "/$lib/cordhub" 8 "Cordane compute cell manager" "$root/usr/share/man/man8/cordhub.8.gz"
  docs "$root" cordane-cell
  install_file 0644 "$pkgsrc/cell/README.Debian" "$root/usr/share/doc/cordane-cell/README.Debian"
  find "$root" -type d -exec chmod 0755 {} +
  local shlibs
  shlibs=$(shlib_depends "$root/$lib/cordhub")
  finish "$root" cordane-cell "$pkgsrc/cell" "$shlibs, adduser, prometheus, caddy" \
"Cordane tiered-memory cell manager
 The cell manager cordhub runs on the management host of a Cordane cell. It
 keeps the registry of compute hosts, runs Prometheus to scrape their agents,
 Grafana for dashboards and Caddy as the cell's single HTTP entry point
 (port 8080), and keeps their configuration in step with the registry.
 .
 Debian's own caddy.service is stopped and disabled at installation, since
 it holds the Caddy admin endpoint that the manager's Caddy needs."
}

package_engine() {
  local root=$work/cordane-engine lib=usr/lib/cordane-engine prog progs=()
  rm -rf "$root"; mkdir -p "$root"
  for prog in memory_profiler data_mover decision_engine_bw; do
    install_prog "$build/engine/bin/$prog" "$root/$lib/$prog"
    progs+=("$root/$lib/$prog")
  done
  install_file 0644 "$pkgsrc/engine/default" "$root/etc/default/cordane-engine"
  install_file 0644 "$pkgsrc/engine/cordane-engine@.service" "$root/lib/systemd/system/cordane-engine@.service"
  docs "$root" cordane-engine
  install_file 0644 "$pkgsrc/engine/README.Debian" "$root/usr/share/doc/cordane-engine/README.Debian"
  find "$root" -type d -exec chmod 0755 {} +
  local shlibs
  shlibs=$(shlib_depends "${progs[@]}")
  finish "$root" cordane-engine "$pkgsrc/engine" "$shlibs, cordane-host (= $version)" \
"Cordane tiering engine: pages moved between DRAM and CXL memory
 The engine runs beside the Cordane host agent and acts on the tiering
 settings the agent writes: for every tiered process it holds the wanted
 share of resident pages on DRAM nodes, moving cold pages to the CPU-less
 (CXL) nodes first and hot pages back first, and it measures the working-set
 size of the processes under profiling. Hot and cold pages are told apart by
 the kernel's soft-dirty bits; pages move with move_pages(2).
 .
 Three programs run as instances of cordane-engine@.service:
 memory_profiler, decision_engine_bw (bandwidth mode) and data_mover
 (latency mode)."
}

for w in "${which[@]}"; do "package_$w"; done
