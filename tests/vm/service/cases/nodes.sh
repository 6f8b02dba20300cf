# The keyboard's node is missing from /dev/bus/usb (as on a host where nothing
# makes them): the daemon makes one where the unit lets it write, and the
# keyboard is shared and usable through it as ever.
restore_node() {
  vm_exec <<'GUEST'
read -r node dev < /root/keyboard-node
[ -e "$node" ] || mknod -m 0664 "$node" c "${dev%:*}" "${dev#*:}"
rm -f /root/keyboard-node
GUEST
}
trap 'restore_node > /dev/null 2>&1; svc_reset' EXIT
vm_exec 150 <<'GUEST' || fail "the unit with the keyboard's node missing"
set -e
d=/sys/bus/usb/devices/1-1
node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat $d/busnum)" "$(cat $d/devnum)")
echo "$node $(cat $d/dev)" > /root/keyboard-node
rm "$node"
systemctl restart "$UNIT"
unit_wait_running 90
if unit_log | grep -F 'creating device node'; then exit 1; fi
unit_log | grep -F 'Found High speed device [0627:0001] "QEMU, QEMU USB Keyboard" at address 11'
GUEST
step_bound() {
  vm_exec <<'GUEST' || fail "no node made for the keyboard, or it is not held through usbfs"
read -r node dev < /root/keyboard-node
[ "$(interface_driver 1-1:1.0)" = usbfs ]
for f in $(find / -xdev -type c -newer /root/keyboard-node 2> /dev/null) /var/lib/tavlinkd/*; do
  [ -c "$f" ] && [ "$(printf '%d:%d' "0x$(stat -c %t "$f")" "0x$(stat -c %T "$f")")" = "$dev" ] && echo "made: $f"
done | sort -u | tee /root/keyboard-made
grep -q '^made: /var/lib/tavlinkd/' /root/keyboard-made
GUEST
}
step_released() {
  vm_wait_guest '[ "$(interface_driver 1-1:1.0)" = usbhid ]' 60 || fail "usbhid did not take the keyboard back"
}
vm_host_steps --gtest_filter='ServiceUnit.UseTheKeyboardWithAControlTransferThenStopUsingIt' ||
  fail "use the keyboard through the node the daemon made"
