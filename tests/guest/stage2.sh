#!/bin/bash
# Second stage of a test guest, on the machine's root: devices and drivers up, then the job;
# its status goes to the results share and the guest powers off.
# One function, so that bash has read all of it before the shares go away at power-off.
main() {
  local out=/run/guest-out
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TMPDIR=/tmp LANG=C.UTF-8
  export CORD_GUEST_OUT=$out/keep
  mount -t proc proc /proc
  mount -t sysfs sysfs /sys
  mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
  mkdir -p /dev/pts /dev/shm
  mount -t devpts devpts /dev/pts
  mount -t tmpfs tmpfs /dev/shm
  mount -t cgroup2 cgroup2 /sys/fs/cgroup
  ip link set lo up
  hostname cordguest
  modprobe -a cxl_acpi cxl_pci cxl_mem || echo "guest: loading the CXL drivers failed"
  for _ in $(seq 100); do [ -e /sys/bus/cxl/devices/mem0 ] && break; sleep 0.2; done
  [ -e /sys/bus/cxl/devices/mem0 ] || echo "guest: no CXL memory device appeared"
  echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s"
  cd /tmp || return
  bash "$out/job"
  echo $? > "$out/status"
  sync
  # reboot(2) powers off before it returns; the shares (and with them this shell's own pages)
  # are gone after that, so nothing may run in between.
  busybox poweroff -f
  echo o > /proc/sysrq-trigger
  read -r -t 60 < /dev/console
}
main
