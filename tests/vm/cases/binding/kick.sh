# While one client holds the keyboard, a second client's use is dropped and
# its stop-using takes the keyboard from the holder (type 7, reason 2); the
# keyboard then goes back to usbhid.
trap vm_daemon_cleanup EXIT
vm_daemon_start "$(printf 'AutoAttachToKernel=1\nPingTimeout=600')"
step_released() {
  vm_wait_guest '[ "$(interface_driver 1-1:1.0)" = usbhid ]' 120 || fail "usbhid did not take the keyboard back"
}
vm_host_steps --gtest_filter='GuestBinding.AnotherClientsUseIsDroppedAndItsStopUsingKicksTheHolder' || fail "kick"
[ "$(vm_daemon_log | grep -cF 'Device 11 [0627:0001] BOUND to connection')" = 1 ] || fail "the keyboard was bound more than once"
vm_daemon_stop
