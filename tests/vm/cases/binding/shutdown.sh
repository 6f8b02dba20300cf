# The daemon stops while a client holds the disk: it gives the disk back to
# the kernel on its way out (AutoAttachToKernel=1).
trap vm_daemon_cleanup EXIT
vm_daemon_start "$(printf 'AutoAttachToKernel=1\nPingTimeout=600')"
step_stop() {
  vm_wait_guest '[ "$(interface_driver 2-6:1.0)" = usbfs ]' 60 || fail "usb-storage still has the disk"
  vm_daemon_stop
  vm_wait_guest '[ "$(interface_driver 2-6:1.0)" = usb-storage ] && [ -b /dev/sda ]' 120 ||
    fail "usb-storage did not take the disk back"
}
vm_host_steps --gtest_filter='GuestBinding.TheDaemonsStopEndsTheHoldersConnection' || fail "stop while bound"
