# A client on the host says hello, lists the devices, uses the keyboard (held
# through usbfs under the unit's protections), reads its device descriptor by a
# control transfer and stops using it: the daemon hands it back to usbhid.
trap '[ $? = 0 ] || svc_reset' EXIT
step_bound() {
  [ "$(vm_exec <<<'interface_driver 1-1:1.0')" = usbfs ] || fail "the keyboard is not held through usbfs"
}
step_released() {
  vm_wait_guest '[ "$(interface_driver 1-1:1.0)" = usbhid ]' 60 || fail "usbhid did not take the keyboard back"
}
vm_host_steps --gtest_filter='ServiceUnit.UseTheKeyboardWithAControlTransferThenStopUsingIt' ||
  fail "hello, list, use, control transfer and release"
svc_log | grep -qF "Device 11 [0627:0001] BOUND to connection" || fail "no bound line in the journal"
svc_log | grep -qF "Device 11 [0627:0001] UNBOUND from connection" || fail "no unbound line in the journal"
