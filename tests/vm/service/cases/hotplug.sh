# A keyboard plugged in through the QEMU monitor while the unit runs is
# announced to a connected client; removed while held, it is surprise-unbound.
trap 'status=$?; vm_monitor "device_del svckbd" > /dev/null; [ $status = 0 ] || svc_reset' EXIT
step_plug() {
  vm_monitor "device_add usb-kbd,id=svckbd,bus=xhci.0,port=7"
  vm_wait_guest '[ -e /sys/bus/usb/devices/1-7/1-7:1.0 ]' 60 || fail "the keyboard did not appear"
}
step_unplug() {
  vm_monitor "device_del svckbd"
  vm_wait_guest '[ ! -e /sys/bus/usb/devices/1-7 ]' 60 || fail "the keyboard is still there"
}
vm_host_steps --gtest_filter='GuestBinding.APluggedDeviceIsAnnouncedAndItsRemovalWhileBoundSurpriseUnbindsIt' ||
  fail "plug and removal while bound"
svc_log | grep -qF "Device 17 [0627:0001] SURPRISE UNBOUND from connection" || fail "no surprise unbound line"
