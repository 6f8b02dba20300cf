# A reset of the held keyboard is under way (its onReset hook sleeps before it
# goes on) when the holder stops using it and the daemon hands it back to the
# kernel (AutoAttachToKernel=1): the hand-back waits for the reset, so no
# interface claim of the reset lands after usbhid took the keyboard back.
trap vm_daemon_cleanup EXIT
vm_daemon_start "$(printf 'AutoAttachToKernel=1\nPingTimeout=600\nonReset=sleep 6 #continue')"
step_bound() {
  [ "$(vm_exec <<<'interface_driver 1-1:1.0')" = usbfs ] || fail "the keyboard is not held through usbfs"
}
step_handed_back() {
  vm_wait_guest '[ "$(interface_driver 1-1:1.0)" = usbhid ]' 60 || fail "usbhid did not take the keyboard back"
  # Still its own a while later: nothing of the reset came after the hand-back.
  sleep 3
  [ "$(vm_exec <<<'interface_driver 1-1:1.0')" = usbhid ] || fail "the keyboard lost usbhid after the hand-back"
}
vm_host_steps --gtest_filter='GuestBinding.TheHandBackWaitsForAResetUnderWay' || fail "hand-back during a reset"
vm_daemon_stop
