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
# Its shutdown stops every unit first: longer than the busybox guest's.
VM_HALT_TIMEOUT=${VM_HALT_TIMEOUT:-120}
# shellcheck source=../vm.sh
. "$(dirname "$VM_DRIVER")/../vm.sh"
VM_SERVICE_HERE=$VM_HERE/service
VM_SRC=$(cd "$VM_HERE/../.." && pwd)
VM_README=$VM_SRC/README.md
VM_EXPECTED_DEVICES=5     # 2 root hubs + keyboard, tablet and disk
VM_MEMORY=768
VM_KERNEL_ARGS="$VM_KERNEL_ARGS systemd.show_status=1"
VM_CONSOLE_LINES=40

vm_qemu_boot_args() {
  echo -kernel "$VM_KERNEL" -initrd "$VM_SERVICE_INITRD"
  # snapshot=on: the guest's writes go to a temporary file, the cached image stays as it is.
  echo -drive if=none,id=root,format=raw,snapshot=on,file="$VM_SERVICE_IMAGE"
  echo -device virtio-blk-pci,drive=root
}

vm_qemu_usb_args() { :; }

vm_qemu_share_args() {
  local tag path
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
  vm_new_run "$build"
  mkdir -p "$RUN/share/guest"
  cp "$VM_HERE/guest-lib.sh" "$VM_SERVICE_HERE/service-lib.sh" "$VM_SERVICE_HERE/agent.sh" "$RUN/share/guest/"
  # The source tree first, the build tree over it when it lies inside.
  printf 'src %s\nbuild %s\n' "$VM_SRC" "$build" > "$RUN/share/mounts"
  vm_start
}

vm_report_guest() {
  echo "----- the unit -----"
  vm_exec 30 <<<'systemctl status --no-pager --lines=0 tavlinkd; unit_state' || true
  echo "----- its journal, last 300 lines -----"
  vm_exec 30 <<<'journalctl -q --no-pager -o short-monotonic -u tavlinkd -n 300' || true
  echo "----- guest kernel log, last 60 lines -----"
  vm_exec 20 <<<'dmesg | tail -n 60' || true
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

if [ "${BASH_SOURCE[0]}" = "$0" ]; then vm_main "$@"; fi
