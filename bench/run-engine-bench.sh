#!/bin/sh
# run-engine-bench.sh BUILD_DIR: boots the QEMU lane's guest with the daemon
# built in BUILD_DIR (configured with -DTAVLINK_BENCH=ON), runs engine_bench
# there on the SourceSink gadget and powers the guest off.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
[ -x "$build/engine_bench" ] || { echo "no $build/engine_bench: configure with -DTAVLINK_BENCH=ON" >&2; exit 2; }
"$here/../tests/vm/prepare.sh" > /dev/null
run="$build/engine-bench-run"
vm="$here/../tests/vm/vm.sh"
"$vm" boot "$run" "$build"
trap '"$vm" halt "$run"' EXIT
# The guest reads the program from the shared directory; its libraries are
# those of the daemon, which the guest already has.
cp "$build/engine_bench" "$run/share/engine_bench"
case_file="$run/engine-bench-case.sh"
echo "vm_exec 600 <<<'/share/engine_bench 3-1 ${ENGINE_BENCH_MIB:-32}'" > "$case_file"
"$vm" case "$run" "$case_file"
