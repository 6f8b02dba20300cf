# Devices hot-plugged and removed through the QEMU monitor come and go in the
# guest, on a root port and behind the hub.
vm_monitor "device_add usb-kbd,id=hotkbd,bus=xhci.0,port=4"
vm_monitor "device_add usb-mouse,id=hotmouse,bus=xhci.0,port=3.2"
trap 'vm_monitor "device_del hotkbd" > /dev/null; vm_monitor "device_del hotmouse" > /dev/null' EXIT
vm_wait_guest '[ -e /sys/bus/usb/devices/1-4 ] && [ -e /sys/bus/usb/devices/1-3.2 ]' 60 ||
  fail "hot-plugged devices did not appear"
vm_exec <<'GUEST' || fail "hot-plugged devices"
d=/sys/bus/usb/devices
[ "$(cat $d/1-4/product)" = "QEMU USB Keyboard" ] || exit 1
[ "$(cat $d/1-3.2/product)" = "QEMU USB Mouse" ] || exit 1
# Behind the full-speed hub a device runs at full speed too.
[ "$(cat $d/1-3.2/speed)" = 12 ] || exit 1
GUEST
vm_monitor "device_del hotkbd"
vm_monitor "device_del hotmouse"
vm_wait_guest '[ ! -e /sys/bus/usb/devices/1-4 ] && [ ! -e /sys/bus/usb/devices/1-3.2 ]' 60 ||
  fail "removed devices are still there"
vm_monitor "info usb" | grep -q hotkbd && fail "QEMU still lists the removed keyboard"
true
