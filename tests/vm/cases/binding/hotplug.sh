# A keyboard plugged in through the QEMU monitor is announced to a connected
# client (state 1, no request context); removed while a client holds it with
# an interrupt IN pending, it is surprise-unbound: the request is answered
# once, the holder gets type 7 and everyone the state-0 device info.
vm_daemon_start "$(printf 'AutoAttachToKernel=1\nPingTimeout=600')"
trap 'vm_daemon_cleanup; vm_monitor "device_del bindkbd" > /dev/null' EXIT
step_plug() {
  vm_monitor "device_add usb-kbd,id=bindkbd,bus=xhci.0,port=7"
  vm_wait_guest '[ -e /sys/bus/usb/devices/1-7/1-7:1.0 ]' 60 || fail "the keyboard did not appear"
}
step_unplug() {
  vm_monitor "device_del bindkbd"
  vm_wait_guest '[ ! -e /sys/bus/usb/devices/1-7 ]' 60 || fail "the keyboard is still there"
}
vm_host_steps --gtest_filter='GuestBinding.APluggedDeviceIsAnnouncedAndItsRemovalWhileBoundSurpriseUnbindsIt' ||
  fail "plug and removal while bound"
vm_daemon_log | grep -qF "Device 17 [0627:0001] SURPRISE UNBOUND from connection" || fail "no surprise unbound line"
vm_daemon_log | grep -qF "Unmanaging device 17 [0627:0001]" || fail "not unmanaged"
vm_daemon_stop
