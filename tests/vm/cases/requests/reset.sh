# Reset and reset-restore on the bound audio device (1-5), and clear halt
# after a stall on the SourceSink gadget (3-1).
vm_usb_snapshot > /dev/null
trap 'vm_daemon_cleanup; vm_exec <<<"usb_drivers_back" > /dev/null || true' EXIT
vm_daemon_start "PingTimeout=300"
vm_host_tests --gtest_filter='GuestDeviceRequests.ResetAndResetRestore:GuestDeviceRequests.ClearHaltAfterAStall' ||
  fail "reset, reset-restore, clear halt"
vm_daemon_stop
