#!/bin/sh
# run-server-bench.sh BUILD_DIR [BOOTS]: runs server_bench in the QEMU lane's
# guest on the SourceSink gadget (see guest-bench.sh). Each boot measures the
# kernel's USB/IP, then the daemon under each configuration below (each run
# printing the plain loop, USB/IP and the daemon side by side), then USB/IP
# again: the guest's speed drifts within a boot, so the daemon is set against
# the mean of the USB/IP runs before and after it. With BOOTS above 1 it boots
# that many guests one after another and prints the median of each ratio over
# the boots with its range; each boot's output goes to BUILD_DIR/server_bench-boot-N.log.
# With SERVER_BENCH_BASELINE set to another build directory, each configuration
# also runs that build's daemon right after this one's, under the same client,
# and the script prints this daemon's figures over the other's.
# The round trips are also set against the floor server_bench prints (the plain
# usbfs round trip plus a loopback TCP round trip of the same sizes).
# With SERVER_BENCH_ZERO_COPY=1 the first configuration is compression off with
# bulk zero copy on (zero-copy) instead of the defaults, beside compression off.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [BOOTS]" >&2; exit 2; }
boots=${2:-1}
metrics="bulk-IN-16KiB bulk-IN-64KiB bulk-IN-256KiB bulk-OUT-16KiB bulk-OUT-64KiB bulk-OUT-256KiB control-p50 bulk-512B-p50"
baseline=${SERVER_BENCH_BASELINE:-}
first=defaults first_config=''
if [ "${SERVER_BENCH_ZERO_COPY:-0}" = 1 ]; then
  first=zero-copy first_config='CompressionLimit=100000000
EnableBulkIntZeroCopy=1'
fi
configs="$first compression-off"
[ -z "$baseline" ] || configs="$configs baseline-$first baseline-compression-off"

# median_table LOG...: the per-boot "ratio" lines of the logs, as medians (range).
median_table() {
  order="$first compression-off baseline-$first baseline-compression-off usbip-drift"
  order="$order floor-$first floor-compression-off floor-baseline-$first floor-baseline-compression-off"
  order="$order floor-apart-$first floor-apart-compression-off floor-apart-baseline-$first"
  order="$order floor-apart-baseline-compression-off"
  order="$order over-baseline-$first over-baseline-compression-off"
  grep -h '^ratio ' "$@" | awk -v metrics="$metrics" -v order="$order" '
    { key = $2 " " $3; n[key]++; v[key, n[key]] = $4; seen[$2] = 1 }
    function cell(key,   i, j, t, count, m) {
      count = n[key]
      if (!count) return "-"
      for (i = 1; i <= count; i++) s[i] = v[key, i]
      for (i = 2; i <= count; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
      m = count % 2 ? s[(count + 1) / 2] : (s[count / 2] + s[count / 2 + 1]) / 2
      return sprintf("%.2f (%.2f-%.2f)", m, s[1], s[count])
    }
    END {
      count = split(metrics, list, " ")
      columns = split(order, names, " ")
      printf "%-16s", "median (range)"
      for (c = 1; c <= columns; c++) if (seen[names[c]]) printf " %-20s", names[c]
      printf "\n"
      for (k = 1; k <= count; k++) {
        printf "%-16s", list[k]
        for (c = 1; c <= columns; c++) if (seen[names[c]]) printf " %-20s", cell(names[c] " " list[k])
        printf "\n"
      }
    }'
}

if [ "$boots" -gt 1 ]; then
  build=$(cd "$1" && pwd)
  logs=""
  i=1
  while [ "$i" -le "$boots" ]; do
    echo "=== boot $i of $boots"
    "$0" "$1" 1 > "$build/server_bench-boot-$i.log" 2>&1 || echo "boot $i failed (see $build/server_bench-boot-$i.log)"
    grep '^ratio ' "$build/server_bench-boot-$i.log" || true
    logs="$logs $build/server_bench-boot-$i.log"
    i=$((i + 1))
  done
  echo "=== $boots boots: the daemon's figure over the mean of USB/IP's before and after it on the same boot"
  echo "(bulk: MB/s, above 1 is faster than USB/IP; round trips: p50, above 1 is slower)"
  echo "(floor-*: round trip p50 over the plain usbfs p50 plus the loopback TCP p50 of the same run,"
  echo " floor-apart-*: the same with the TCP peer in a process of its own;"
  echo " over-baseline-*: this daemon's figure over the baseline daemon's in the same boot)"
  # shellcheck disable=SC2086
  median_table $logs
  echo "=== the daemon's heap allocations per transfer, median (range) over the boots"
  # shellcheck disable=SC2086
  awk '/^=== daemon / { name = $NF; gsub(/[()]/, "", name) }
    /^heap allocations in the daemon per transfer during / {
      phase = $0; sub(/.* during /, "", phase); sub(/: [0-9.]+$/, "", phase)
      key = name ": " phase; n[key]++; v[key, n[key]] = $NF; if (n[key] == 1) keys[++k] = key
    }
    END {
      for (i = 1; i <= k; i++) {
        key = keys[i]; count = n[key]
        for (a = 1; a <= count; a++) s[a] = v[key, a]
        for (a = 2; a <= count; a++) for (b = a; b > 1 && s[b - 1] > s[b]; b--) { t = s[b]; s[b] = s[b - 1]; s[b - 1] = t }
        m = count % 2 ? s[(count + 1) / 2] : (s[count / 2] + s[count / 2 + 1]) / 2
        printf "%-56s %.3f (%.3f-%.3f)\n", key, m, s[1], s[count]
      }
    }' $logs
  exit 0
fi

. "$here/guest-bench.sh"
guest_bench_boot server_bench "$1"
mib=${SERVER_BENCH_MIB:-32}
trips=${SERVER_BENCH_ROUND_TRIPS:-1000}
# The daemon's start-up work (the DNS-SD responder's probes and announcements
# above all) is over before the client starts, so it lands in no phase.
settle=${SERVER_BENCH_SETTLE:-10}
out="$run/share/out"
rm -f "$out"/figures-*
# Each daemon runs with the heap-counting library preloaded, so server_bench
# also reports its allocations per transfer.
cp "$build/libheap_calls.so" "$run/share/libheap_calls.so"
counted() {
  printf '#!/bin/sh\nexport TAVLINK_HEAP_CALLS=/run/heap-calls LD_PRELOAD=/share/libheap_calls.so\nexec %s "$@"\n' \
    "$2" > "$run/share/$1"
  chmod +x "$run/share/$1"
}
counted counted-tavlinkd /opt/tavlink/tavlinkd
daemons=:/share/counted-tavlinkd
if [ -n "$baseline" ]; then
  [ -x "$baseline/tavlinkd" ] || { echo "no daemon at $baseline/tavlinkd" >&2; exit 2; }
  cp "$baseline/tavlinkd" "$run/share/baseline-tavlinkd"
  counted counted-baseline-tavlinkd /share/baseline-tavlinkd
  daemons="$daemons baseline-:/share/counted-baseline-tavlinkd"
fi
usbip_run() {
  cat <<CASE
echo "=== USB/IP, $1 the daemon"
vm_exec 900 <<<'if modprobe usbip-host && modprobe vhci-hcd; then /share/server_bench --usbip /share/out/figures-usbip-$1 3-1 $mib $trips; else echo "this guest kernel has no USB/IP modules"; fi' \\
  || echo "USB/IP could not be measured"
CASE
}
# The gadget's data are zeros, which LZ4 shrinks to almost nothing: the
# default configuration compresses every bulk IN reply, the second sends them
# plain, as they go with compression off.
{
  usbip_run before
  cat <<CASE
for config in $first:'$first_config' compression-off:'CompressionLimit=100000000'; do
  for daemon in $daemons; do
    name=\${daemon%%:*}\${config%%:*}
    echo "=== daemon \${daemon#*:}, config: \${config#*:} (\$name)"
    vm_exec 90 <<GUEST || fail "the daemon did not start"
TAVLINKD=\${daemon#*:}
daemon_start <<'CONFIG'
\${config#*:}
CONFIG
GUEST
    vm_exec 900 <<<"sleep $settle; TAVLINK_HEAP_CALLS=/run/heap-calls /share/server_bench 3-1 $mib 7575 $trips /run/tavlinkd.pid /share/out/figures-usbip-before /share/out/figures-\$name"
    vm_daemon_stop
  done
done
CASE
  usbip_run after
} > "$case_file"
"$vm" case "$run" "$case_file"

# measured FILE: the second block of a figures file (USB/IP's or the daemon's)
# on one line, in the order of $metrics (MB/s, then the two p50 in µs).
measured() {
  sed -n '4,6p' "$1" | awk 'NR < 3 { printf "%s %s %s ", $1, $2, $3 } NR == 3 { print $1, $3 }'
}
for file in usbip-before usbip-after $configs; do
  [ -s "$out/figures-$file" ] || { echo "no figures from the $file run"; exit 1; }
done
before=$(measured "$out/figures-usbip-before")
after=$(measured "$out/figures-usbip-after")
for config in $configs usbip-drift; do
  if [ "$config" = usbip-drift ]; then
    mine=$after usbip=$before
  else
    mine=$(measured "$out/figures-$config") usbip="$before $after"
  fi
  echo "$mine $usbip" | awk -v config="$config" -v metrics="$metrics" '{
    count = split(metrics, list, " ")
    for (k = 1; k <= count; k++) {
      base = NF == 3 * count ? ($(count + k) + $(2 * count + k)) / 2 : $(count + k)
      printf "ratio %s %s %.3f\n", config, list[k], $k / base
    }
  }'
  [ "$config" = usbip-drift ] && continue
  # Lines 3, 6 and 7 of the figures: the plain loop's, the daemon's and the loopback TCP round trips;
  # line 8: the TCP round trips with the peer in a process of its own (floor-apart).
  for line in 7 8; do
    name=floor
    [ "$line" = 8 ] && name=floor-apart
    sed -n "3p;6p;${line}p" "$out/figures-$config" | tr '\n' ' ' | awk -v config="$config" -v name="$name" 'NF == 10 {
      printf "ratio %s-%s control-p50 %.3f\n", name, config, $5 / ($1 + $9)
      printf "ratio %s-%s bulk-512B-p50 %.3f\n", name, config, $7 / ($3 + $10)
    }'
  done
  case $config in baseline-*) continue ;; esac
  [ -n "$baseline" ] || continue
  echo "$mine $(measured "$out/figures-baseline-$config")" | awk -v config="$config" -v metrics="$metrics" '{
    count = split(metrics, list, " ")
    for (k = 1; k <= count; k++) printf "ratio over-baseline-%s %s %.3f\n", config, list[k], $k / $(count + k)
  }'
done
