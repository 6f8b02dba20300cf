# Isochronous OUT from the host on the bound audio device (1-5) after
# selecting its streaming alternate setting, with heap and mapped buffers.
vm_usb_snapshot > /dev/null
trap 'vm_daemon_cleanup; vm_exec <<<"usb_drivers_back" > /dev/null || true' EXIT
for config in "" "EnableIsoZeroCopy=1
MinIsoZeroCopySize=0"; do
  vm_daemon_start "PingTimeout=300
$config"
  vm_host_tests --gtest_filter='GuestDeviceRequests.AudioIsochronousOut' || fail "audio iso with '$config'"
  vm_daemon_stop
done
