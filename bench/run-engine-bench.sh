#!/bin/sh
# run-engine-bench.sh BUILD_DIR: runs engine_bench in the QEMU lane's guest on
# the SourceSink gadget (see guest-bench.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/guest-bench.sh"
guest_bench_boot engine_bench "$@"
echo "vm_exec 600 <<<'/share/engine_bench 3-1 ${ENGINE_BENCH_MIB:-32}'" > "$case_file"
"$vm" case "$run" "$case_file"
