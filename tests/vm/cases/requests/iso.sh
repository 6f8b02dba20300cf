# Isochronous OUT from the host on the bound audio device (1-5) after
# selecting its streaming alternate setting.
vm_usb_snapshot > /dev/null
trap 'vm_exec <<<"usb_drivers_back" > /dev/null || true' EXIT
vm_daemon_start ""
vm_host_tests --gtest_filter='GuestDeviceRequests.AudioIsochronousOut' || fail "audio iso"
vm_daemon_stop
