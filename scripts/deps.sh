#!/usr/bin/env bash
# Installs every Debian and npm package the project needs on a fresh Debian 12 machine (as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-16 libclang-rt-16-dev
  libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libcli11-dev
  libyaml-cpp-dev libtomlplusplus-dev libinih-dev liblmdb-dev libpugixml-dev
  libfmt-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libcrypt-dev openssl
  hwloc numactl ndctl daxctl kmod iproute2 util-linux procps
  libxml2-utils curl wrk hyperfine gnuplot-nox caddy prometheus prometheus-node-exporter
  ccache systemd dpkg-dev fakeroot lintian help2man logrotate adduser chromium
  qemu-system-x86 busybox-static cpio
)
# The machine image may ship its own Node.js; Debian's npm conflicts with it.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The docs page viewer, the chart library of the front end, the OpenAPI document and answer
# validators and the browser driver used by the tests come from npm.
nm="$here/tools/npm/node_modules"
if [ ! -f "$nm/rapidoc/dist/rapidoc-min.js" ] || [ ! -d "$nm/@apidevtools/swagger-parser" ] ||
   [ ! -f "$nm/uplot/dist/uPlot.esm.js" ] || [ ! -d "$nm/puppeteer-core" ] ||
   [ ! -d "$nm/openapi-response-validator" ]; then
  (cd "$here/tools/npm" && npm ci --no-audit --no-fund --loglevel=error)
fi
