# Control GET_DESCRIPTOR from the host on bound devices (keyboard, SourceSink
# gadget, USB 3 disk): device, whole configuration and product string match
# the guest's sysfs.
snap=$(vm_usb_snapshot)
trap 'vm_daemon_cleanup; vm_exec <<<"usb_drivers_back" > /dev/null || true' EXIT
vm_daemon_start "PingTimeout=300"
vm_host_tests --gtest_filter='GuestDeviceRequests.ControlGetDescriptorMatchesSysfs' || fail "control transfers"
vm_daemon_stop
