#!/bin/sh
# run-server-bench.sh BUILD_DIR: boots the QEMU lane's guest with the daemon
# built in BUILD_DIR (configured with -DTAVLINK_BENCH=ON) and runs server_bench
# there against the SourceSink gadget, once for each daemon configuration
# below, then powers the guest off.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
[ -x "$build/server_bench" ] || { echo "no $build/server_bench: configure with -DTAVLINK_BENCH=ON" >&2; exit 2; }
"$here/../tests/vm/prepare.sh" > /dev/null
run="$build/server-bench-run"
vm="$here/../tests/vm/vm.sh"
"$vm" boot "$run" "$build"
trap '"$vm" halt "$run"' EXIT
cp "$build/server_bench" "$run/share/server_bench"
args="3-1 ${SERVER_BENCH_MIB:-32} 7575 ${SERVER_BENCH_ROUND_TRIPS:-1000}"
case_file="$run/server-bench-case.sh"
# The gadget's data are zeros, which LZ4 shrinks to almost nothing: the
# default configuration compresses every bulk IN reply, the second sends them
# plain, as they go with compression off.
cat > "$case_file" <<CASE
for config in '' 'CompressionLimit=100000000'; do
  echo "=== daemon config: \${config:-defaults}"
  vm_daemon_start "\$config"
  vm_exec 900 <<<'/share/server_bench $args'
  vm_daemon_stop
done
CASE
"$vm" case "$run" "$case_file"
