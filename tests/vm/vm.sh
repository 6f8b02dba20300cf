#!/bin/bash
# Host side of the QEMU lane: boots a guest with emulated USB devices, runs
# commands in it through a shared directory, hot-plugs through the monitor and
# reports the guest's console and the daemon's log when something fails.
#
#   vm.sh boot RUN_DIR BUILD_DIR   boot a guest whose state lives in RUN_DIR
#   vm.sh case RUN_DIR CASE_FILE   run one host-side case against that guest
#   vm.sh halt RUN_DIR             power the guest off
#
# A case file is bash, sourced with the functions below; it fails by exiting
# non-zero (or calling fail).
set -eu

VM_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The script a case is sourced with: this one, or a lane's own that sources it.
VM_DRIVER=${VM_DRIVER:-$VM_HERE/vm.sh}
VM_GUEST_PORT=7575          # the daemon's default TCPPort in the guest
VM_EXPECTED_DEVICES=10      # 3 root hubs + 7 devices attached at boot
VM_BOOT_TIMEOUT=${VM_BOOT_TIMEOUT:-300}
VM_LIFETIME=${VM_LIFETIME:-1800}  # a guest left behind ends by itself
VM_HALT_TIMEOUT=${VM_HALT_TIMEOUT:-30}  # a lane that sources this may set its own first
# A lane that sources this sets its own of these after it.
VM_MEMORY=512
VM_KERNEL_ARGS="console=ttyS0 loglevel=4 panic=-1 tsc=reliable"
VM_CONSOLE_LINES=200

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

vm_log() { echo "vm: $*" >&2; }

vm_qemu_pid() { cat "$RUN/qemu.pid" 2>/dev/null; }

vm_alive() {
  local pid
  pid=$(vm_qemu_pid) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# Free TCP port on the host loopback for the daemon's forward.
vm_pick_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# The per-boot part of the initramfs: /init, the guest helpers, the daemon and
# the guest test programs in /opt/tavlink, and the shared libraries they load,
# at the paths the dynamic loader expects.
vm_build_payload() {
  local build=$1 stage="$RUN/payload"
  rm -rf "$stage"
  mkdir -p "$stage/opt/tavlink" "$stage/usr/lib/tavlink-vm"
  cp "$VM_HERE/guest-init.sh" "$stage/init"
  cp "$VM_HERE/guest-lib.sh" "$stage/usr/lib/tavlink-vm/guest.sh"
  local programs="$build/tavlinkd" program lib
  [ -x "$build/tests/vm/vm_guest_tests" ] && programs="$programs $build/tests/vm/vm_guest_tests"
  for program in $programs; do
    strip --strip-debug -o "$stage/opt/tavlink/${program##*/}" "$program"
    for lib in $(ldd "$program" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p'); do
      mkdir -p "$stage$(dirname "$lib")"
      cp -L "$lib" "$stage$lib"
    done
  done
  (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$RUN/payload.cpio.gz"
  rm -rf "$stage"
}

# What only this lane's guest has: how it boots, the USB devices beyond the
# keyboard, the tablet and the disk, and shared directories beyond /share.
# A lane that sources this defines its own.
vm_qemu_boot_args() { echo -kernel "$VM_KERNEL" -initrd "$RUN/initrd.img"; }

vm_qemu_usb_args() {
  echo -device usb-hub,id=hub,bus=xhci.0,port=3
  echo -chardev ringbuf,id=serialdev,size=65536
  echo -device usb-serial,id=serial,bus=xhci.0,port=3.1,chardev=serialdev
  echo -audiodev none,id=snd
  echo -device usb-audio,id=audio,bus=xhci.0,port=5,audiodev=snd
}

vm_qemu_share_args() { :; }

vm_qemu_args() {
  local port=$1
  echo -machine pc -accel tcg -m "$VM_MEMORY" -smp 1 -nodefaults -display none -no-reboot
  vm_qemu_boot_args
  echo -serial "file:$RUN/console.log"
  echo -monitor "unix:$(cat "$RUN/monitor.path"),server=on,wait=off"
  echo -pidfile "$RUN/qemu.pid"
  echo -device qemu-xhci,id=xhci,p2=8,p3=8,addr=3
  echo -device usb-kbd,id=kbd,bus=xhci.0,port=1
  echo -device usb-tablet,id=tablet,bus=xhci.0,port=2
  vm_qemu_usb_args
  echo -drive if=none,id=stick,format=raw,file="$RUN/storage.img"
  echo -device usb-storage,id=storage,bus=xhci.0,port=6,drive=stick
  # restrict=on: the guest reaches nothing; only the forward from the host's loopback gets in.
  echo -netdev user,id=net0,restrict=on,ipv6=off,hostfwd=tcp:127.0.0.1:$port-:$VM_GUEST_PORT
  echo -device virtio-net-pci,netdev=net0,romfile=
  echo -fsdev local,id=share,path="$RUN/share",security_model=none
  echo -device virtio-9p-pci,fsdev=share,mount_tag=share
  vm_qemu_share_args
}

# vm_new_run BUILD_DIR: ends a guest left in RUN and starts RUN afresh for one
# of that build.
vm_new_run() {
  if vm_alive; then kill "$(vm_qemu_pid)" || true; fi
  rm -rf "$RUN"
  mkdir -p "$RUN/share"
  echo "$VM_EXPECTED_DEVICES" > "$RUN/share/expect-devices"
  echo "$1" > "$RUN/build.path"
  # A unix socket path must stay short; long build paths get one under /tmp.
  local sock="$RUN/monitor.sock"
  if [ ${#sock} -gt 100 ]; then sock=$(mktemp -d /tmp/tavlink-vm.XXXXXX)/monitor.sock; fi
  echo "$sock" > "$RUN/monitor.path"
  truncate -s 16M "$RUN/storage.img"
}

# vm_start: starts QEMU (another port when the one picked was taken in the
# meantime) and waits until the guest says it is ready.
vm_start() {
  local attempt port start=$SECONDS
  for attempt in 1 2 3; do
    port=$(vm_pick_port)
    echo "$port" > "$RUN/port"
    : > "$RUN/console.log"
    # -append is passed apart: its value holds blanks.
    # shellcheck disable=SC2046
    setsid timeout -k 10 "$VM_LIFETIME" qemu-system-x86_64 $(vm_qemu_args "$port") \
      -append "$VM_KERNEL_ARGS" \
      < /dev/null > "$RUN/qemu.out" 2>&1 &
    local waited=0
    while [ ! -s "$RUN/qemu.pid" ] && [ "$waited" -lt 100 ] && kill -0 $! 2>/dev/null; do
      sleep 0.1; waited=$((waited + 1))
    done
    vm_alive && break
    grep -q 'host forwarding' "$RUN/qemu.out" || { cat "$RUN/qemu.out" >&2; fail "QEMU did not start"; }
  done
  vm_alive || fail "QEMU did not start"
  while [ ! -e "$RUN/share/out/ready" ]; do
    if ! vm_alive; then vm_report; fail "the guest ended during boot"; fi
    if [ $((SECONDS - start)) -ge "$VM_BOOT_TIMEOUT" ]; then vm_report; fail "no ready guest after ${VM_BOOT_TIMEOUT} s"; fi
    sleep 0.2
  done
  vm_log "guest ready in $((SECONDS - start)) s, daemon port 127.0.0.1:$port"
  grep 'TAVLINK-VM:' "$RUN/console.log" >&2 || true
  if grep -q 'TAVLINK-VM: .*FAILED' "$RUN/console.log"; then vm_report; fail "guest set-up failed"; fi
}

vm_boot() {
  local build=$1
  [ -x "$build/tavlinkd" ] || fail "no daemon at $build/tavlinkd"
  # shellcheck disable=SC1091
  . "$VM_HERE/cache/vm.env"
  vm_new_run "$build"
  vm_build_payload "$build"
  cat "$VM_BASE_INITRD" "$RUN/payload.cpio.gz" > "$RUN/initrd.img"
  vm_start
}

# vm_exec [TIMEOUT_SECONDS] < SCRIPT: runs the script in the guest (busybox sh,
# guest helpers already sourced), prints its output, returns its status.
vm_exec() {
  local timeout=${1:-120} id n cmd="$RUN/share/cmd"
  exec 9> "$RUN/exec.lock"
  flock 9
  n=$(($(cat "$RUN/exec.count" 2>/dev/null || echo 0) + 1))
  echo "$n" > "$RUN/exec.count"
  id=$(printf '%04d' "$n")
  { echo "# timeout $timeout"; echo ". /usr/lib/tavlink-vm/guest.sh"; cat; } > "$cmd/.$id.sh"
  mv "$cmd/.$id.sh" "$cmd/$id.sh"
  local start=$SECONDS
  while [ ! -e "$cmd/$id.rc" ]; do
    vm_alive || { cat "$cmd/$id.out" 2>/dev/null; exec 9>&-; echo "the guest is gone" >&2; return 125; }
    if [ $((SECONDS - start)) -ge "$timeout" ]; then
      cat "$cmd/$id.out" 2>/dev/null
      exec 9>&-
      echo "guest command $id timed out after $timeout s" >&2
      return 124
    fi
    sleep 0.1
  done
  exec 9>&-
  cat "$cmd/$id.out"
  return "$(cat "$cmd/$id.rc")"
}

# vm_monitor COMMAND: one QEMU monitor command; prints the monitor's answer.
vm_monitor() {
  printf '%s\n' "$1" | socat -t 2 - "UNIX-CONNECT:$(cat "$RUN/monitor.path")" | tr -d '\r' |
    grep -v -e '^QEMU .* monitor' -e '^(qemu)' || true
}

# The build directory whose daemon runs in the guest.
vm_build_dir() { cat "$RUN/build.path"; }

# vm_usb_snapshot: the guest's USB sysfs, copied now; prints the directory that
# holds one directory per device and interface (attribute files, plus driver,
# port and node).
vm_usb_snapshot() {
  vm_exec <<<'usb_snapshot' >&2 || fail "could not copy the guest's USB sysfs"
  rm -rf "$RUN/usb"
  tar -C "$RUN" -xf "$RUN/share/out/usb.tar"
  echo "$RUN/usb"
}

# vm_daemon_start CONFIG_TEXT: starts the daemon in the guest with that
# config.ini and waits until it runs.
vm_daemon_start() {
  vm_exec 90 <<GUEST || fail "the daemon did not start"
daemon_start <<'CONFIG'
$1
CONFIG
GUEST
}

# vm_daemon_stop: SIGTERM, then a clean end is required (exit 0, last log line).
vm_daemon_stop() {
  local status
  status=$(vm_exec 90 <<<'daemon_stop TERM') || fail "the daemon did not stop: $status"
  [ "$status" = 0 ] || fail "the daemon ended with status $status"
  grep -qF '>>> Shutdown <<<' "$RUN/share/out/tavlinkd.log" || fail "no shutdown line in the daemon's log"
}

vm_daemon_log() { cat "$RUN/share/out/tavlinkd.log"; }

# vm_daemon_kill [SIGNAL]: ends the daemon as a crash does (KILL by default):
# no shutdown of its own.
vm_daemon_kill() {
  local status
  status=$(vm_exec 90 <<<"daemon_stop ${1:-KILL}") || fail "the daemon did not end: $status"
  [ "$status" -gt 128 ] || fail "the daemon ended with status $status, not by the signal"
}

# vm_daemon_cleanup: stops (TERM, so it hands its devices back) a daemon that
# a failed case left running; for EXIT traps. Nothing after vm_daemon_stop.
vm_daemon_cleanup() { vm_exec 90 <<<'[ ! -s "$DAEMON_PID" ] || daemon_stop TERM' > /dev/null 2>&1 || true; }

# vm_wait_log TEXT [SECONDS]: polls the daemon's log until it holds TEXT.
vm_wait_log() {
  local seconds=${2:-30} start=$SECONDS
  until grep -qF -- "$1" "$RUN/share/out/tavlinkd.log" 2>/dev/null; do
    [ $((SECONDS - start)) -lt "$seconds" ] || fail "no '$1' in the daemon's log after $seconds s"
    sleep 0.2
  done
}

# vm_found_line SNAPSHOT NAME: the line the daemon logs when it takes the
# device NAME (a sysfs name) from the guest's sysfs, built from the snapshot.
vm_found_line() {
  local dir=$1/$2 speed manufacturer product vendor productid address
  vendor=$(cat "$dir/idVendor")
  productid=$(cat "$dir/idProduct")
  case $(cat "$dir/speed") in
    1.5) speed=Low ;;
    12) speed=Full ;;
    480) speed=High ;;
    *) speed=Super ;;
  esac
  if [ -f "$dir/manufacturer" ]; then
    manufacturer=$(head -n 1 "$dir/manufacturer" | tr _ ' ')
  else
    manufacturer=0x$vendor
  fi
  product=$(cat "$dir/product" 2>/dev/null || true)
  [ -n "$product" ] || product=0x$productid
  address=$(echo "$2" | tr -cd 0-9)
  echo "Found $speed speed device [$vendor:$productid] \"$manufacturer, $product\" at address $address"
}

# vm_found_lines: the daemon's "Found" lines so far, sorted.
vm_found_lines() { grep -o 'Found .* speed device .*' "$RUN/share/out/tavlinkd.log" | sort || true; }

# vm_host_tests [GTEST ARGS]: runs the host-side test program against the
# guest, with the forwarded port and the latest vm_usb_snapshot in its
# environment (TAVLINK_VM_PORT, TAVLINK_VM_SNAPSHOT).
vm_host_tests() {
  local program
  program="$(vm_build_dir)/tests/vm/vm_host_tests"
  [ -x "$program" ] || fail "no $program"
  TAVLINK_VM_PORT=$(vm_port) TAVLINK_VM_SNAPSHOT=$RUN/usb "$program" --gtest_color=no "$@"
}

# vm_host_steps [GTEST ARGS]: vm_host_tests in the background, with
# TAVLINK_VM_STEPS a directory where the program asks for guest steps: for each
# file NAME that appears there, the case's function step_NAME runs (in a
# subshell with errexit: fail or a failing command ends only the step) and
# NAME.done gets "ok" or "failed".
vm_host_steps() {
  local steps="$RUN/steps" pid file name rc status=0
  rm -rf "$steps"
  mkdir -p "$steps"
  TAVLINK_VM_STEPS=$steps vm_host_tests "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    for file in "$steps"/*; do
      name=${file##*/}
      case $name in '*' | *.done | *.tmp) continue ;; esac
      [ -e "$file.done" ] && continue
      vm_log "guest step $name"
      set +e
      (set -e; "step_$name") >&2
      rc=$?
      set -e
      if [ "$rc" = 0 ]; then echo ok > "$file.tmp"; else echo failed > "$file.tmp"; fi
      mv "$file.tmp" "$file.done"
    done
    sleep 0.2
  done
  wait "$pid" || status=$?
  return "$status"
}

# The forwarded host port that reaches the daemon's TCP port in the guest.
vm_port() { cat "$RUN/port"; }

# vm_wait_guest CONDITION [SECONDS]: polls a guest shell condition until true.
vm_wait_guest() {
  local seconds=${2:-30}
  vm_exec $((seconds + 30)) <<GUEST
i=0
until $1; do
  i=\$((i + 1))
  [ "\$i" -lt $((seconds * 10)) ] || { echo "timed out waiting for: $1"; exit 1; }
  usleep 100000
done
GUEST
}

# What the guest tells of itself when a case failed; a lane that sources this defines its own.
vm_report_guest() {
  echo "----- guest kernel log, last 150 lines -----"
  echo 'dmesg | tail -n 150' | vm_exec 20 || true
}

vm_report() {
  echo "----- guest console ($RUN/console.log), last $VM_CONSOLE_LINES lines -----"
  tail -n "$VM_CONSOLE_LINES" "$RUN/console.log" 2>/dev/null || true
  if vm_alive && [ -e "$RUN/share/out/ready" ]; then vm_report_guest; fi
  if [ -s "$RUN/qemu.out" ]; then
    echo "----- QEMU -----"
    cat "$RUN/qemu.out"
  fi
  local f
  for f in "$RUN/share/out/tavlinkd.log" "$RUN/share/out/tavlinkd.out"; do
    [ -e "$f" ] || continue
    echo "----- $(basename "$f"), last 300 lines -----"
    tail -n 300 "$f"
  done
  echo "-----"
}

vm_halt() {
  vm_alive || { vm_log "no guest running"; return 0; }
  touch "$RUN/share/cmd/poweroff"
  local start=$SECONDS
  while vm_alive && [ $((SECONDS - start)) -lt "$VM_HALT_TIMEOUT" ]; do sleep 0.2; done
  if vm_alive; then
    vm_log "guest did not power off in $VM_HALT_TIMEOUT s, killing QEMU"
    kill "$(vm_qemu_pid)" || true
  else
    vm_log "guest powered off in $((SECONDS - start)) s"
  fi
  local sock
  sock=$(cat "$RUN/monitor.path")
  case "$sock" in /tmp/tavlink-vm.*) rm -rf "$(dirname "$sock")" ;; esac
}

vm_case() {
  local file=$1 status=0
  vm_alive || { vm_report; fail "no guest running in $RUN"; }
  # A shell of its own, so errexit holds inside the case.
  RUN=$RUN VM_CASE_FILE=$file bash -eu -c '. "$1"; . "$2"' vm-case "$VM_DRIVER" "$file" || status=$?
  if [ "$status" -ne 0 ]; then
    vm_report >&2
    echo "case $(basename "$file") failed with status $status" >&2
  fi
  return "$status"
}

# vm_main ACTION RUN_DIR [ARGUMENT]: what this script, or a lane's own that
# sources it, does when run; without both it prints the usage lines at the top.
vm_main() {
  [ $# -ge 2 ] || { sed -n '/^#   [^ ]*vm\.sh [a-z]* RUN_DIR/p' "$0"; exit 2; }
  local action=$1
  RUN=$(mkdir -p "$2" && cd "$2" && pwd)
  case "$action" in
    boot) vm_boot "$(cd "$3" && pwd)" ;;
    case) vm_case "$3" ;;
    halt) vm_halt ;;
    *) fail "unknown action $action" ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then vm_main "$@"; fi
