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
# The service lane's guest (Debian with systemd, cached outside the clone).
# Without it the other groups still run, and the service lane's boot says why it cannot.
if "$here/service/prepare.sh" > /dev/null; then
  echo "vm lane: service guest prepared in $(($(date +%s) - start)) s"
else
  echo "vm lane: the service guest could not be prepared"
fi
# Groups boot their own guests and may run side by side; cases of one group
# take turns (a resource lock per group).
cd "$build"
status=0
ctest --output-on-failure -L vm -j "${TAVLINK_VM_JOBS:-2}" || status=$?
figures="$build/tests/vm/run/service/figures"
if [ -s "$figures" ]; then
  echo "vm lane: the service lane's figures"
  sed 's/^/  /' "$figures"
fi
exit "$status"
