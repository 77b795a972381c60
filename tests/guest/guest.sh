#!/usr/bin/env bash
# Boots a tiered-memory test guest and runs one command inside it:
#   guest.sh [-t SECONDS] [-s MIB] [-o DIR] PROGRAM [ARG...]
# The guest is Debian's kernel under QEMU (emulated; no KVM needed) with two NUMA nodes, node 1
# without CPUs, and an emulated CXL type-3 memory device. With -s, node 1 has no memory at boot
# and MIB MiB of NVDIMM memory on it instead, which the command can bring online as system RAM
# (as memory behind a CXL device comes online): the kernel then ranks node 1 as a slower tier,
# for its own demotion and promotion. With -o, what the command leaves in $CORD_GUEST_OUT is
# copied into DIR. It sees this machine's root read-only,
# with memory-backed /tmp, /run and the agent's fixed places, and the source and build trees at
# their own paths. The command's output is printed and its exit status is this script's.
# CORD_BUILD_DIR names the build tree (default: build/ of this checkout); the kernel and
# initramfs are kept in its guest/ folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${CORD_BUILD_DIR:-$src/build}" && pwd)
timeout=900 slow=0 keep=
usage() { echo "usage: guest.sh [-t SECONDS] [-s MIB] [-o DIR] PROGRAM [ARG...]" >&2; exit 2; }
while [ $# -gt 1 ]; do
  case "$1" in
    -t) timeout=$2 ;;
    -s) slow=$2; [[ "$slow" =~ ^[1-9][0-9]*$ ]] && [ $((slow % 128)) -eq 0 ] || { echo "guest.sh: -s takes MiB in whole 128s" >&2; exit 2; } ;;
    -o) keep=$2; mkdir -p "$keep" ;;
    *) break ;;
  esac
  shift 2
done
[ $# -gt 0 ] || usage
# The trees' paths travel on the kernel command line.
case "$src$build" in *[[:space:]]*) echo "guest.sh: the source and build paths must not contain blanks" >&2; exit 2 ;; esac

"$here/prepare.sh" "$build/guest"
gdir=$build/guest
run=$(mktemp -d "$gdir/run.XXXXXX")
trap 'rm -rf "$run"' EXIT
mkdir "$run/out" "$run/out/keep"
cp "$here/stage2.sh" "$run/out/stage2.sh"
printf '%q ' "$@" > "$run/out/job"
echo >> "$run/out/job"
# Sparse backing files for the CXL device's memory and label storage.
truncate -s 256M "$run/cxl-mem.raw" "$run/cxl-lsa.raw"

q() { printf '%s' "${1//,/,,}"; }  # QEMU doubles commas inside option values
share() {  # tag path readonly
  local ro=""
  [ "$3" = ro ] && ro=",readonly=on"
  echo "-fsdev local,id=fs$1,path=$(q "$2"),security_model=none$ro"
  echo "-device virtio-9p-pci,fsdev=fs$1,mount_tag=$1,bus=pcie.0"
}
if [ "$slow" -gt 0 ]; then
  memory=(-M q35,cxl=on,nvdimm=on -m "1G,slots=2,maxmem=$((1024 + slow + 1024))M"
          -object memory-backend-ram,id=m0,size=1G -numa node,nodeid=0,cpus=0-1,memdev=m0 -numa node,nodeid=1
          -object "memory-backend-ram,id=nv1,size=${slow}M" -device nvdimm,id=nvdimm1,memdev=nv1,node=1)
else
  memory=(-M q35,cxl=on -m 2G
          -object memory-backend-ram,id=m0,size=1G -object memory-backend-ram,id=m1,size=1G
          -numa node,nodeid=0,cpus=0-1,memdev=m0 -numa node,nodeid=1,memdev=m1)
fi
args=(
  "${memory[@]}" -cpu max -smp 2 -nographic -no-reboot -nodefaults -serial stdio
  -object "memory-backend-file,id=cxlmem0,share=on,mem-path=$(q "$run/cxl-mem.raw"),size=256M"
  -object "memory-backend-file,id=cxllsa0,share=on,mem-path=$(q "$run/cxl-lsa.raw"),size=256M"
  -device pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1
  -device cxl-rp,port=0,bus=cxl.1,id=root_port13,chassis=0,slot=2
  -device cxl-type3,bus=root_port13,memdev=cxlmem0,lsa=cxllsa0,id=cxl-pmem0
  -M cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G
  -kernel "$gdir/kernel/vmlinuz" -initrd "$gdir/initramfs.cpio.gz"
  -append "console=ttyS0 quiet loglevel=3 panic=-1 cord.src=$src cord.build=$build"
)
mapfile -t shares < <(share root / ro; share src "$src" ro; share build "$build" ro; share out "$run/out" rw)
for s in "${shares[@]}"; do
  read -r -a words <<< "$s"
  args+=("${words[@]}")
done

set +e
# The root share spans several file systems of this machine; the guest only reads it, so QEMU's
# warning about inode numbers colliding across them is left out.
timeout --foreground -k 10 "$timeout" qemu-system-x86_64 "${args[@]}" < /dev/null \
  2> >(grep -v --line-buffered 'Multiple devices detected in same VirtFS export' >&2)
qs=$?
set -e
if [ -n "$keep" ]; then cp -r "$run/out/keep/." "$keep/"; fi
if [ ! -f "$run/out/status" ]; then
  echo "guest.sh: the guest ended (QEMU status $qs) before the command finished" >&2
  exit 1
fi
exit "$(cat "$run/out/status")"
