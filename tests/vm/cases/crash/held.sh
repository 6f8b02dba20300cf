# A client holds the keyboard and unconfigures it (SET_CONFIGURATION 0) when
# the daemon is killed: the next start sets its configuration back and hands
# it back to usbhid, with one line, before it shares it again.
trap 'vm_daemon_cleanup; vm_exec <<<"rm -f /opt/tavlink/host-changes; usb_drivers_back"' EXIT
config=$(printf 'AutoAttachToKernel=1\nPingTimeout=600')
vm_daemon_start "$config"
step_unconfigured() {
  [ -z "$(vm_exec <<<'cat /sys/bus/usb/devices/1-1/bConfigurationValue')" ] || fail "the keyboard is still configured"
}
step_crash() {
  vm_daemon_kill
  [ "$(vm_exec <<<'interface_driver 1-1:1.0')" != usbhid ] || fail "usbhid has the keyboard before the restart"
  vm_daemon_start "$config"
}
vm_host_steps --gtest_filter='GuestHostChanges.AHeldKeyboardUnconfiguredByItsClientOutlivesACrash' ||
  fail "the held keyboard and the crash"
vm_wait_log "at address 11" 60
vm_daemon_log | grep -qF "Device 11 [0627:0001] was taken from the kernel by the daemon, handing it back" ||
  fail "no line for the keyboard handed back"
vm_wait_guest '[ "$(interface_driver 1-1:1.0)" = usbhid ]' 60 || fail "usbhid did not take the keyboard back"
[ "$(vm_exec <<<'cat /sys/bus/usb/devices/1-1/bConfigurationValue')" = 1 ] || fail "the keyboard has no configuration"
vm_daemon_stop
