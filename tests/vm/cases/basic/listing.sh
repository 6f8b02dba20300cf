# A client on the host lists the daemon's devices over the forwarded port, and
# every device-info field it can check matches the guest's own sysfs.
snap=$(vm_usb_snapshot)
vm_daemon_start ""
TAVLINK_VM_EXPECT=$(ls "$snap" | grep -v -e : -e '^usb' | tr '\n' ' ') \
  vm_host_tests --gtest_filter='GuestDeviceList.*' || fail "device list"
vm_daemon_stop
