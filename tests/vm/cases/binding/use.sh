# A client on the host uses the keyboard and the disk: while it holds them the
# kernel's drivers are off their interfaces (usbfs holds them), and once it
# stops using them the daemon hands them back to the kernel
# (AutoAttachToKernel=1): usbhid and usb-storage take them again, and the
# keyboard can be used once more.
vm_exec <<'GUEST' || fail "the kernel's drivers are not on the devices to begin with"
[ "$(interface_driver 1-1:1.0)" = usbhid ] && [ "$(interface_driver 2-6:1.0)" = usb-storage ] && [ -b /dev/sda ]
GUEST
trap vm_daemon_cleanup EXIT
vm_daemon_start "$(printf 'AutoAttachToKernel=1\nPingTimeout=600')"

step_bound() {
  vm_wait_guest '[ ! -b /dev/sda ]' 60 || fail "/dev/sda is still there"
  vm_exec <<'GUEST' || fail "kernel drivers while bound"
for interface in 1-1:1.0 2-6:1.0; do
  driver=$(interface_driver $interface)
  echo "$interface: $driver"
  [ "$driver" = usbfs ] || exit 1
done
GUEST
}
step_released() {
  vm_wait_guest '[ "$(interface_driver 1-1:1.0)" = usbhid ] && [ "$(interface_driver 2-6:1.0)" = usb-storage ] && [ -b /dev/sda ]' 120 ||
    fail "the kernel's drivers did not come back"
}
step_released_again() {
  vm_wait_guest '[ "$(interface_driver 1-1:1.0)" = usbhid ]' 120 || fail "usbhid did not take the keyboard back"
}
vm_host_steps --gtest_filter='GuestBinding.UseTheKeyboardAndTheDiskThenStopUsingThem' || fail "use and stop using"

vm_daemon_log | grep -qF "Device 11 [0627:0001] BOUND to connection" || fail "no bound line for the keyboard"
vm_daemon_log | grep -qF "Device 26 [46f4:0001] UNBOUND from connection" || fail "no orderly unbound line for the disk"
vm_daemon_stop
