#!/bin/sh
# run-profile.sh BUILD_DIR [BOOTS]: where the daemon's CPU goes in the QEMU
# lane's guest while server_bench drives the SourceSink gadget through it.
# Each boot runs the daemon twice under its defaults: once with `strace -c -f`
# attached (8 MiB each way and size, so the traced run stays short) to count
# system calls per request, once with `perf record -e cpu-clock -g` (32 MiB)
# to split its samples by where they land. perf and strace are the host's,
# copied into the guest with their libraries. Each boot's files go to
# BUILD_DIR/profile-boot-N/; the split is printed per boot.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [BOOTS]" >&2; exit 2; }
for tool in perf strace python3; do
  command -v $tool > /dev/null || { echo "needs $tool on the host" >&2; exit 2; }
done
boots=${2:-1}
build=$(cd "$1" && pwd)
if [ "$boots" -gt 1 ]; then
  i=1
  while [ "$i" -le "$boots" ]; do
    echo "=== boot $i of $boots"
    "$0" "$1" 1 || echo "boot $i failed"
    [ -d "$build/profile-boot-last" ] && rm -rf "$build/profile-boot-$i" && mv "$build/profile-boot-last" "$build/profile-boot-$i"
    i=$((i + 1))
  done
  exit 0
fi

. "$here/guest-bench.sh"
guest_bench_boot server_bench "$1"
mkdir -p "$run/share/tools/lib"
for program in "$(command -v strace)" "$(command -v perf)"; do
  cp "$program" "$run/share/tools/"
  for lib in $(ldd "$program" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p'); do cp -L "$lib" "$run/share/tools/lib/"; done
done
out="$run/share/out"
rm -f "$out"/strace.txt "$out"/perf-*.txt "$out"/bench-*.txt "$out"/perf.data
cat > "$case_file" <<'CASE'
vm_daemon_start ''
vm_exec 900 <<<'export LD_LIBRARY_PATH=/share/tools/lib; /share/tools/strace -c -f -o /share/out/strace.txt -p $(cat /run/tavlinkd.pid) & s=$!; sleep 2; /share/server_bench 3-1 8 7575 1000 /run/tavlinkd.pid > /share/out/bench-strace.txt 2>&1; kill -INT $s; wait $s; true'
vm_daemon_stop
vm_daemon_start ''
vm_exec 900 <<<'export LD_LIBRARY_PATH=/share/tools/lib; /share/tools/perf record -q -e cpu-clock -g -o /share/out/perf.data -p $(cat /run/tavlinkd.pid) & s=$!; sleep 2; /share/server_bench 3-1 32 7575 1000 /run/tavlinkd.pid > /share/out/bench-perf.txt 2>&1; kill -INT $s; wait $s; /share/tools/perf report -i /share/out/perf.data --stdio --no-children --sort sym -g none > /share/out/perf-sym.txt 2>&1; /share/tools/perf script -i /share/out/perf.data -F comm,tid,ip,sym,dso > /share/out/perf-script.txt 2>/dev/null; true'
vm_daemon_stop
CASE
"$vm" case "$run" "$case_file"
rm -rf "$build/profile-boot-last" && mkdir -p "$build/profile-boot-last"
cp "$out"/strace.txt "$out"/perf-sym.txt "$out"/perf-script.txt "$out"/bench-*.txt "$build/profile-boot-last/"
echo "system calls under strace (8 MiB each way and size: 1,344 bulk requests and 2,000 round trips):"
sed -n '3,12p' "$build/profile-boot-last/strace.txt"
# The samples by where they land: the leaf's object, and for kernel samples
# the system call or interrupt the stack passes through.
python3 - "$build/profile-boot-last/perf-script.txt" <<'PY'
import collections, sys

def samples(path):
    frames = None
    for line in open(path, errors="replace"):
        if not line.strip():
            if frames:
                yield frames
            frames = None
        elif not line.startswith("\t"):
            frames = []
        elif frames is not None and "(" in line:
            text = line.strip().split(None, 1)[-1]
            frames.append((text[:text.rfind("(")].strip(), text[text.rfind("(") + 1:-1]))
    if frames:
        yield frames

def place(frames):
    symbol, where = frames[0]
    if "kernel" not in where:
        return "daemon's code" if "tavlinkd" in where else "C library" if "libc" in where else "other user space"
    names = [f[0] for f in frames]
    passes = lambda *prefixes: any(n.startswith(p) for n in names for p in prefixes)
    if "dummy_timer" in names:
        return "kernel: emulated gadget's timer"
    if symbol.startswith("finish_task_switch"):
        return "kernel: back from a context switch"
    for prefixes, name in ((("__sys_sendto", "__sys_sendmsg", "tcp_sendmsg"), "send (replies)"),
                           (("__sys_recvfrom", "__sys_recvmsg", "tcp_recvmsg"), "recv (requests)"),
                           (("usbdev_ioctl", "proc_do_submiturb", "proc_reapurb"), "usbfs ioctls"),
                           (("do_sys_poll",), "poll"), (("futex",), "futex"),
                           (("net_rx_action", "handle_softirqs", "__do_softirq"), "network softirq")):
        if passes(*prefixes):
            return "kernel: " + name
    return "kernel: other"

counts = collections.Counter(place(f) for f in samples(sys.argv[1]) if f)
total = sum(counts.values())
print(f"{total} perf samples of the daemon:")
for name, count in counts.most_common():
    print(f"  {100 * count / total:5.1f}%  {name}")
PY
