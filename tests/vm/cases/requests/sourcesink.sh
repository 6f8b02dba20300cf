# Bulk OUT and IN from the host on the bound SourceSink gadget (3-1).
vm_usb_snapshot > /dev/null
trap 'vm_exec <<<"usb_drivers_back" > /dev/null || true' EXIT
vm_daemon_start ""
vm_host_tests --gtest_filter='GuestDeviceRequests.SourceSinkBulkBothWays' || fail "SourceSink bulk"
vm_daemon_stop
