# The holder of the disk goes away: the daemon unbinds the disk, tells the
# other client it is available again, and usb-storage takes it back.
trap vm_daemon_cleanup EXIT
vm_daemon_start "$(printf 'AutoAttachToKernel=1\nPingTimeout=20')"
step_bound() {
  vm_wait_guest '[ ! -b /dev/sda ] && [ "$(interface_driver 2-6:1.0)" = usbfs ]' 60 ||
    fail "usb-storage still has the disk"
}
step_released() {
  vm_wait_guest '[ "$(interface_driver 2-6:1.0)" = usb-storage ] && [ -b /dev/sda ]' 120 ||
    fail "usb-storage did not take the disk back"
}
vm_host_steps --gtest_filter='GuestBinding.TheHoldersDisconnectReleasesTheDevice' || fail "disconnect"
vm_daemon_log | grep -qF "Device 26 [46f4:0001] UNBOUND from connection" || fail "no unbound line"
vm_daemon_stop
