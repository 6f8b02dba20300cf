# Interrupt IN from the host on the bound keyboard (1-1): "a" is pressed
# through the QEMU monitor until the host program ends.
vm_usb_snapshot > /dev/null
vm_daemon_start "PingTimeout=300"
( while sleep 0.5; do vm_monitor 'sendkey a' > /dev/null; done ) &
keys=$!
trap 'kill $keys 2>/dev/null || true; vm_daemon_cleanup; vm_exec <<<"usb_drivers_back" > /dev/null || true' EXIT
vm_host_tests --gtest_filter='GuestDeviceRequests.KeyboardInterruptInBringsTheKey' || fail "keyboard interrupt IN"
kill $keys
vm_daemon_stop
