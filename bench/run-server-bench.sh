#!/bin/sh
# run-server-bench.sh BUILD_DIR: runs server_bench in the QEMU lane's guest on
# the SourceSink gadget (see guest-bench.sh), once for each daemon
# configuration below.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/guest-bench.sh"
guest_bench_boot server_bench "$@"
args="3-1 ${SERVER_BENCH_MIB:-32} 7575 ${SERVER_BENCH_ROUND_TRIPS:-1000}"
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
