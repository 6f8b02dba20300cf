#!/bin/sh
# run-wide-profile.sh BUILD_DIR: where the whole guest's CPU goes during each
# bulk phase, the daemon's path beside the kernel's USB/IP export. One boot of
# the QEMU lane's guest (see guest-bench.sh) runs server_bench through the
# daemon with compression off, then its USB/IP measurement, each under
# `perf record -a` on the monotonic clock; server_bench marks each phase's
# start and end (SERVER_BENCH_MARKS), and the samples of each phase are split
# by thread and by where they land. perf is the host's, copied into the guest
# with its libraries. The runs' files go to BUILD_DIR/wide-profile/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
for tool in perf python3; do
  command -v $tool > /dev/null || { echo "needs $tool on the host" >&2; exit 2; }
done
. "$here/guest-bench.sh"
GUEST_BENCH_RUN="$(cd "$1" && pwd)/wide-profile-run"
guest_bench_boot server_bench "$1"
mkdir -p "$run/share/tools/lib"
cp "$(command -v perf)" "$run/share/tools/"
for lib in $(ldd "$(command -v perf)" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p'); do cp -L "$lib" "$run/share/tools/lib/"; done
out="$run/share/out"
rm -f "$out"/wide-*
cat > "$case_file" <<'CASE'
profiled() {  # NAME COMMAND: COMMAND under a system-wide perf, its marks in wide-NAME-marks.txt
  vm_exec 900 <<GUEST
export LD_LIBRARY_PATH=/share/tools/lib
/share/tools/perf record -q -a -k mono -e cpu-clock -F 2000 -g -o /share/out/wide-$1.data & s=\$!
sleep 2
SERVER_BENCH_MARKS=1 $2 > /share/out/wide-$1-bench.txt 2> /share/out/wide-$1-marks.txt
kill -INT \$s; wait \$s
/share/tools/perf script -i /share/out/wide-$1.data -F comm,tid,time,ip,sym,dso > /share/out/wide-$1-script.txt 2>/dev/null
rm -f /share/out/wide-$1.data
true
GUEST
}
vm_daemon_start 'CompressionLimit=100000000'
profiled daemon '/share/server_bench 3-1 32 7575 300 /run/tavlinkd.pid'
vm_daemon_stop
vm_exec 60 <<<'modprobe usbip-host && modprobe vhci-hcd' || fail "this guest kernel has no USB/IP modules"
profiled usbip '/share/server_bench --usbip /share/out/wide-usbip-figures 3-1 32 300'
CASE
"$vm" case "$run" "$case_file"
result="$build/wide-profile"
rm -rf "$result" && mkdir -p "$result"
cp "$out"/wide-* "$result/"
python3 - "$result" <<'PY'
import collections, sys

result = sys.argv[1]

def samples(path):
    head, frames = None, []
    for line in open(path, errors="replace"):
        if not line.strip():
            if head and frames:
                yield head, frames
            head, frames = None, []
        elif not line.startswith("\t"):
            parts = line.split()
            head = (parts[0], float(parts[2].rstrip(":")))
            frames = []
        elif "(" in line:
            text = line.strip().split(None, 1)[-1]
            frames.append((text[:text.rfind("(")].strip(), text[text.rfind("(") + 1:-1]))
    if head and frames:
        yield head, frames

def place(comm, frames):
    symbol, where = frames[0]
    if "kernel" not in where:
        side = "the client's" if comm == "server_bench" else "the server's"
        return f"user space, {side} " + ("C library" if "libc" in where else "code")
    names = [f[0] for f in frames]
    passes = lambda *prefixes: any(n.startswith(p) for n in names for p in prefixes)
    if symbol.startswith("clear_page"):
        return "kernel: zeroing new pages"
    if "dummy_timer" in names:
        return "kernel: emulated gadget's timer"
    if symbol.startswith("finish_task_switch") or passes("schedule"):
        return "kernel: context switches"
    for prefixes, name in ((("tcp_sendmsg", "kernel_sendmsg"), "TCP send (loopback delivery included)"),
                           (("tcp_recvmsg", "kernel_recvmsg"), "TCP receive"),
                           (("usbdev_ioctl",), "usbfs ioctls"),
                           (("net_rx_action", "handle_softirqs", "__do_softirq"), "network softirq")):
        if passes(*prefixes):
            return "kernel: " + name
    return "kernel: other"

def windows(run):
    marks = {}
    for line in open(f"{result}/wide-{run}-marks.txt"):
        parts = line.split()
        if len(parts) == 6 and parts[0] == "mark":
            marks.setdefault((parts[1], parts[2], int(parts[3])), (float(parts[4]), float(parts[5])))
    return marks

def split(run, window):
    threads, places, n = collections.Counter(), collections.Counter(), 0
    for (comm, at), frames in samples(f"{result}/wide-{run}-script.txt"):
        if window[0] <= at <= window[1] and comm != "perf":
            n += 1
            threads[comm] += 1
            places[place(comm, frames)] += 1
    return n, threads, places

daemon, usbip = windows("daemon"), windows("usbip")
twin = next((who for who, _, _ in usbip if who != "plain-3-1"), None)
for way in ("in", "out"):
    for size in (16384, 65536, 262144):
        mine, theirs = daemon.get(("daemon", way, size)), usbip.get((twin, way, size))
        if not mine or not theirs:
            continue
        print(f"=== bulk {way.upper()} {size // 1024} KiB: through the daemon {mine[1] - mine[0]:.2f} s, "
              f"through USB/IP {theirs[1] - theirs[0]:.2f} s (32 MiB, perf running)")
        for label, run, window in (("daemon", "daemon", mine), ("USB/IP", "usbip", theirs)):
            n, threads, places = split(run, window)
            if not n:
                continue
            print(f"  {label}: {n} samples outside perf; threads: " +
                  ", ".join(f"{c} {100 * v / n:.0f}%" for c, v in threads.most_common(6)))
            for name, count in places.most_common():
                print(f"    {100 * count / n:5.1f}%  {name}")
PY
