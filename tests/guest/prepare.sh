#!/usr/bin/env bash
# Lays out what a guest boot needs in DIR (default: build/guest): Debian's own kernel, unpacked
# from the package that linux-image-amd64 depends on (never installed on this machine), its
# module index, and a busybox initramfs that loads the 9p and overlay modules and mounts the
# machine's root. Does nothing that is already done.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: prepare.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}

if [ ! -f "$dir/kernel/.done" ]; then
  pkg=$(kernel_package)
  if [ -z "$pkg" ]; then
    apt-get update -q >/dev/null
    pkg=$(kernel_package)
  fi
  [ -n "$pkg" ] || { echo "prepare.sh: no kernel package behind linux-image-amd64" >&2; exit 1; }
  dl=$(mktemp -d "$dir/dl.XXXXXX")
  trap 'rm -rf "$dl"' EXIT
  # apt's download user cannot write into a root-owned temporary folder; the warning is harmless.
  (cd "$dl" && apt-get download -q "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  deb=$(ls "$dl"/*.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || { echo "prepare.sh: apt-get download $pkg fetched nothing" >&2; exit 1; }
  rm -rf "$dir/kernel"
  dpkg-deb -x "$deb" "$dir/kernel"
  ver=$(ls "$dir/kernel/lib/modules")
  depmod -b "$dir/kernel" "$ver"
  ln -sf "boot/vmlinuz-$ver" "$dir/kernel/vmlinuz"
  echo "$ver" > "$dir/kernel/.done"
  rm -rf "$dl"
  trap - EXIT
fi
ver=$(cat "$dir/kernel/.done")
mods="$dir/kernel/lib/modules/$ver"

# The initramfs is rebuilt when its init script changes.
if [ ! -f "$dir/initramfs.cpio.gz" ] || [ "$here/init" -nt "$dir/initramfs.cpio.gz" ]; then
  stage=$(mktemp -d "$dir/initramfs.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  mkdir -p "$stage"/{bin,dev,proc,sys,newroot,modules}
  cp /bin/busybox "$stage/bin/busybox"
  cp "$here/init" "$stage/init"
  chmod 0755 "$stage/init"
  # Modules in an order that loads each one after those it needs (from modules.dep).
  order() {
    local m=$1 path deps d
    path=$(find "$mods/kernel" -name "$m.ko" | head -n1)
    [ -n "$path" ] || { echo "prepare.sh: module $m is missing" >&2; exit 1; }
    path=${path#"$mods"/}
    deps=$(awk -F': *' -v p="$path" '$1 == p {print $2}' "$mods/modules.dep")
    for d in $deps; do order "$(basename "$d" .ko)"; done
    grep -qx "$path" "$stage/modules.order" 2>/dev/null || echo "$path" >> "$stage/modules.order"
  }
  : > "$stage/modules.order"
  for m in virtio_pci 9pnet_virtio 9p overlay; do order "$m"; done
  while read -r p; do cp "$mods/$p" "$stage/modules/"; done < "$stage/modules.order"
  sed -i 's|.*/||' "$stage/modules.order"
  (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) > "$dir/initramfs.cpio.gz.tmp"
  mv "$dir/initramfs.cpio.gz.tmp" "$dir/initramfs.cpio.gz"
  rm -rf "$stage"
  trap - EXIT
fi
