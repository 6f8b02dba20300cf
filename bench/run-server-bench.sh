#!/bin/sh
# run-server-bench.sh BUILD_DIR: runs server_bench in the QEMU lane's guest on
# the SourceSink gadget (see guest-bench.sh): first through the kernel's USB/IP
# (before the daemon starts, since USB/IP takes the device from its drivers),
# then once for each daemon configuration below, each run printing the plain
# loop, USB/IP and the daemon side by side.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/guest-bench.sh"
guest_bench_boot server_bench "$@"
mib=${SERVER_BENCH_MIB:-32}
trips=${SERVER_BENCH_ROUND_TRIPS:-1000}
usbip=/tmp/usbip-figures
args="3-1 $mib 7575 $trips /run/tavlinkd.pid $usbip"
# The gadget's data are zeros, which LZ4 shrinks to almost nothing: the
# default configuration compresses every bulk IN reply, the second sends them
# plain, as they go with compression off.
cat > "$case_file" <<CASE
echo "=== USB/IP"
vm_exec 900 <<<'if modprobe usbip-host && modprobe vhci-hcd; then /share/server_bench --usbip $usbip 3-1 $mib $trips; else echo "this guest kernel has no USB/IP modules"; fi' \
  || echo "USB/IP could not be measured"
for config in '' 'CompressionLimit=100000000'; do
  echo "=== daemon config: \${config:-defaults}"
  vm_daemon_start "\$config"
  vm_exec 900 <<<'/share/server_bench $args'
  vm_daemon_stop
done
CASE
"$vm" case "$run" "$case_file"
