#!/bin/sh
# libcordtier.so must export its ten C functions and no other symbol.
set -eu
want="cordtier_errorkind cordtier_errormsg cordtier_get cordtier_get_page_movement_metrics cordtier_get_telemetry cordtier_get_wss_history cordtier_get_wss_metrics cordtier_set cordtier_set_config_dir cordtier_set_cxl_nodes"
got=$(nm -D --defined-only "$1" | awk '{ print $3 }' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exported: $got"
  echo "expected: $want"
  exit 1
fi
