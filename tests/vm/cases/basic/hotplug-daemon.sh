# A device plugged in while the daemon runs is taken with its "Found" line,
# on a root port and behind the hub.
vm_daemon_start ""
vm_monitor "device_add usb-kbd,id=hotkbd,bus=xhci.0,port=4"
vm_monitor "device_add usb-mouse,id=hotmouse,bus=xhci.0,port=3.2"
trap 'vm_monitor "device_del hotkbd" > /dev/null; vm_monitor "device_del hotmouse" > /dev/null' EXIT
vm_wait_guest '[ -e /sys/bus/usb/devices/1-4 ] && [ -e /sys/bus/usb/devices/1-3.2 ]' 60 ||
  fail "hot-plugged devices did not appear in the guest"
snap=$(vm_usb_snapshot)
vm_wait_log "$(vm_found_line "$snap" 1-4)" 60
vm_wait_log "$(vm_found_line "$snap" 1-3.2)" 60
vm_monitor "device_del hotkbd"
vm_monitor "device_del hotmouse"
vm_wait_guest '[ ! -e /sys/bus/usb/devices/1-4 ] && [ ! -e /sys/bus/usb/devices/1-3.2 ]' 60 ||
  fail "removed devices are still there"
vm_daemon_stop
