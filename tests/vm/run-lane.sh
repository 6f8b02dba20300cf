#!/bin/sh
# run-lane.sh BUILD_DIR: prepares the QEMU lane (cached) and runs its tests
# against the daemon built in BUILD_DIR.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
start=$(date +%s)
"$here/prepare.sh" > /dev/null
echo "vm lane: prepared in $(($(date +%s) - start)) s"
# Groups boot their own guests and may run side by side; cases of one group
# take turns (a resource lock per group).
cd "$build"
ctest --output-on-failure -L vm -j "${TAVLINK_VM_JOBS:-2}"
