#!/bin/sh
# Runs a command in new mount and network namespaces: loopback up (Caddy's admin endpoint and
# every port are then private), and empty tmpfs over the manager's and agent's fixed places.
set -e
for d in /etc/quanfeld /var/lib/quanfeld /var/log/quanfeld; do
  [ -d "$d" ] || mkdir -p "$d"
done
export CORD_CELL_NAMESPACE=1
exec unshare --mount --net --propagation private /bin/sh -c '
  set -e
  ip link set lo up
  for d in /etc/quanfeld /var/lib/quanfeld /var/log/quanfeld; do mount -t tmpfs -o mode=0755 tmpfs "$d"; done
  exec "$@"' sh "$@"
