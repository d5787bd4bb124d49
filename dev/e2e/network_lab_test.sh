#!/usr/bin/env bash
# The product on lab networks (tools/netlab), a short run of dev/measure/network.mjs each: a join that can
# only go through the relay, then a slow link (2 Mbit/s, 100 ms round trip) with screen data arriving in
# both modes.   network_lab_test.sh PROGRAM
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: network_lab_test.sh PROGRAM" >&2; exit 2; }
top=$(cd "$(dirname "$0")/../.." && pwd)
run() { "$top/tools/netlab" "$@" --forward 8643 -- env QVA_E2E_EXE="$program" node "$top/dev/measure/network.mjs" --check "${measure[@]}"; }
program=$1
measure=(--joins 2 --seconds 3); run --relay-only
measure=(--joins 1 --seconds 5); run --rate 2000 --delay 50
