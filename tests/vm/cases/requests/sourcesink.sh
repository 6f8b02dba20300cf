# Bulk OUT and IN from the host on the bound SourceSink gadget (3-1), with the
# replies and OUT data on the heap and in the kernel's usbfs mappings.
vm_usb_snapshot > /dev/null
trap 'vm_daemon_cleanup; vm_exec <<<"usb_drivers_back" > /dev/null || true' EXIT
for config in "" "EnableBulkIntZeroCopy=1"; do
  vm_daemon_start "PingTimeout=300
$config"
  vm_host_tests --gtest_filter='GuestDeviceRequests.SourceSinkBulkBothWays' || fail "SourceSink bulk with '$config'"
  vm_daemon_stop
done
