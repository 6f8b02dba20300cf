#!/bin/bash
# Host side of the service lane: boots the Debian guest with systemd as PID 1
# (service/prepare.sh made its disk image), whose agent runs the commands of
# the QEMU lane's exchange; every function of ../vm.sh a case uses works the
# same here. The source and build trees reach the guest at their host paths,
# so `cmake --install BUILD_DIR` runs there as the README says.
#
#   service/vm.sh boot RUN_DIR BUILD_DIR   boot a guest whose state lives in RUN_DIR
#   service/vm.sh case RUN_DIR CASE_FILE   run one host-side case against that guest
#   service/vm.sh halt RUN_DIR             power the guest off
set -eu
VM_DRIVER=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/vm.sh
# shellcheck source=../vm.sh
. "$(dirname "$VM_DRIVER")/../vm.sh"
VM_SERVICE_HERE=$VM_HERE/service
VM_SRC=$(cd "$VM_HERE/../.." && pwd)
VM_README=$VM_SRC/README.md
VM_EXPECTED_DEVICES=5     # 2 root hubs + keyboard, tablet and disk
VM_HALT_TIMEOUT=${VM_HALT_TIMEOUT:-120}

vm_qemu_args() {
  local port=$1 tag path
  echo -machine pc -accel tcg -m 768 -smp 1 -nodefaults -display none -no-reboot
  echo -kernel "$VM_KERNEL" -initrd "$VM_SERVICE_INITRD"
  # snapshot=on: the guest's writes go to a temporary file, the cached image stays as it is.
  echo -drive if=none,id=root,format=raw,snapshot=on,file="$VM_SERVICE_IMAGE"
  echo -device virtio-blk-pci,drive=root
  echo -serial "file:$RUN/console.log"
  echo -monitor "unix:$(cat "$RUN/monitor.path"),server=on,wait=off"
  echo -pidfile "$RUN/qemu.pid"
  echo -device qemu-xhci,id=xhci,p2=8,p3=8,addr=3
  echo -device usb-kbd,id=kbd,bus=xhci.0,port=1
  echo -device usb-tablet,id=tablet,bus=xhci.0,port=2
  echo -drive if=none,id=stick,format=raw,file="$RUN/storage.img"
  echo -device usb-storage,id=storage,bus=xhci.0,port=6,drive=stick
  # restrict=on: the guest reaches nothing; only the forward from the host's loopback gets in.
  echo -netdev user,id=net0,restrict=on,ipv6=off,hostfwd=tcp:127.0.0.1:$port-:$VM_GUEST_PORT
  echo -device virtio-net-pci,netdev=net0,romfile=
  echo -fsdev local,id=share,path="$RUN/share",security_model=none
  echo -device virtio-9p-pci,fsdev=share,mount_tag=share
  while read -r tag path; do
    echo -fsdev local,id="$tag",path="$path",security_model=none"$([ "$tag" = src ] && echo ,readonly=on)"
    echo -device virtio-9p-pci,fsdev="$tag",mount_tag="$tag"
  done < "$RUN/share/mounts"
}

vm_boot() {
  local build=$1
  [ -x "$build/tavlinkd" ] || fail "no daemon at $build/tavlinkd"
  [ -f "$VM_HERE/cache/service.env" ] || fail "no service guest: run tests/vm/service/prepare.sh (tests/vm/run-lane.sh does)"
  # shellcheck disable=SC1091
  . "$VM_HERE/cache/service.env"
  [ -f "$VM_SERVICE_IMAGE" ] || fail "no disk image $VM_SERVICE_IMAGE: run tests/vm/service/prepare.sh"
  # In use: the preparation of another clone keeps it.
  touch "$VM_SERVICE_IMAGE" "$VM_SERVICE_INITRD" 2> /dev/null || true
  if vm_alive; then kill "$(vm_qemu_pid)" || true; fi
  rm -rf "$RUN"
  mkdir -p "$RUN/share/guest"
  echo "$VM_EXPECTED_DEVICES" > "$RUN/share/expect-devices"
  echo "$build" > "$RUN/build.path"
  cp "$VM_HERE/guest-lib.sh" "$VM_SERVICE_HERE/service-lib.sh" "$VM_SERVICE_HERE/agent.sh" "$RUN/share/guest/"
  # The source tree first, the build tree over it when it lies inside.
  printf 'src %s\nbuild %s\n' "$VM_SRC" "$build" > "$RUN/share/mounts"
  local sock="$RUN/monitor.sock"
  if [ ${#sock} -gt 100 ]; then sock=$(mktemp -d /tmp/tavlink-vm.XXXXXX)/monitor.sock; fi
  echo "$sock" > "$RUN/monitor.path"
  truncate -s 16M "$RUN/storage.img"

  local attempt port start=$SECONDS
  for attempt in 1 2 3; do
    port=$(vm_pick_port)
    echo "$port" > "$RUN/port"
    : > "$RUN/console.log"
    # shellcheck disable=SC2046
    setsid timeout -k 10 "$VM_LIFETIME" qemu-system-x86_64 $(vm_qemu_args "$port") \
      -append "console=ttyS0 loglevel=4 panic=-1 tsc=reliable systemd.show_status=1" \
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
    sleep 0.5
  done
  vm_log "guest ready in $((SECONDS - start)) s, daemon port 127.0.0.1:$port"
  grep 'TAVLINK-VM:' "$RUN/console.log" >&2 || true
  if grep -q 'TAVLINK-VM: .*FAILED' "$RUN/console.log"; then vm_report; fail "guest set-up failed"; fi
}

vm_report() {
  echo "----- guest console ($RUN/console.log), last 40 lines -----"
  tail -n 40 "$RUN/console.log" 2>/dev/null || true
  if vm_alive && [ -e "$RUN/share/out/ready" ]; then
    echo "----- the unit -----"
    vm_exec 30 <<<'systemctl status --no-pager --lines=0 tavlinkd; unit_state' || true
    echo "----- its journal, last 300 lines -----"
    vm_exec 30 <<<'journalctl -q --no-pager -o short-monotonic -u tavlinkd -n 300' || true
    echo "----- guest kernel log, last 60 lines -----"
    vm_exec 20 <<<'dmesg | tail -n 60' || true
  fi
  if [ -s "$RUN/qemu.out" ]; then
    echo "----- QEMU -----"
    cat "$RUN/qemu.out"
  fi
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

# svc_configure CONFIG_TEXT: the unit restarted with that config.ini, running.
svc_configure() {
  vm_exec 150 <<GUEST || fail "the unit did not start with the new configuration"
unit_configure <<'CONFIG'
$1
CONFIG
GUEST
}

# svc_reset: back to the state every case starts from (example configuration,
# unit running, drivers on every interface); for EXIT traps.
svc_reset() { vm_exec 150 <<<'unit_reset' > /dev/null 2>&1 || vm_log "could not reset the unit"; }

# svc_log: what the daemon logged since the unit last started it.
svc_log() { vm_exec 30 <<<'unit_log'; }

# svc_figure TEXT: a measured figure, printed and kept in RUN/figures for the
# lane's summary (run-lane.sh prints them).
svc_figure() {
  echo "figure: $*"
  echo "$(basename "${VM_CASE_FILE:-case}" .sh): $*" >> "$RUN/figures"
}


# svc_readme_lines FROM TO: the README's indented command lines that start
# with sudo, from the first line matching FROM to the next matching TO, as
# written but for the sudo.
svc_readme_lines() {
  awk -v from="$1" -v to="$2" '!on && $0 ~ from { on = 1; next } on && $0 ~ to { exit }
    on && /^[ \t]+sudo / { sub(/^[ \t]+sudo /, ""); print }' "$VM_README"
}

# svc_readme_inline FROM TO: the sudo commands the README quotes inline
# (`sudo ...`) in that stretch, but for the sudo.
svc_readme_inline() {
  awk -v from="$1" -v to="$2" '!on && $0 ~ from { on = 1 } on && $0 ~ to { exit } on { print }' "$VM_README" |
    grep -o '`sudo [^`]*`' | sed 's/^`sudo //; s/`$//'
}

# svc_run_as_readme COMMANDS: runs the commands in the guest one by one (each
# shown first), from a scratch directory where `build` is the lane's build
# tree and `config.ini` the example, as an administrator who just built it.
svc_run_as_readme() {
  [ -n "$1" ] || fail "no commands taken from the README"
  vm_exec 300 <<GUEST
set -e
dir=\$(mktemp -d)
cd "\$dir"
ln -s '$(vm_build_dir)' build
cp '$VM_SRC/packaging/config.ini.example' config.ini
while read -r line; do
  echo "# \$line"
  sh -ec "\$line"
done <<'COMMANDS'
$1
COMMANDS
GUEST
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  [ $# -ge 2 ] || { sed -n '9,11p' "$0"; exit 2; }
  action=$1
  RUN=$(mkdir -p "$2" && cd "$2" && pwd)
  case "$action" in
    boot) vm_boot "$(cd "$3" && pwd)" ;;
    case) vm_case "$3" ;;
    halt) vm_halt ;;
    *) fail "unknown action $action" ;;
  esac
fi
