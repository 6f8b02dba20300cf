# Ignoring the audio device by its ids and the keyboard by its serial
# unmanages them (the tablet shares the keyboard's ids and stays), lists them
# no more and stores both entries; their kernel drivers are left alone.
snap=$(vm_usb_snapshot)
serial=$(cat "$snap/1-1/serial")
trap vm_daemon_cleanup EXIT
vm_daemon_start "PingTimeout=600"
vm_host_tests --gtest_filter='GuestBinding.IgnoredDevicesAreUnmanagedAndNoLongerListed' || fail "ignore"
vm_daemon_log | grep -qF "Unmanaging device 15 [46f4:0002]" || fail "the audio device was not unmanaged"
vm_daemon_log | grep -qF "Unmanaging device 12" && fail "the tablet was unmanaged"
vm_daemon_stop
vm_exec <<GUEST || fail "stored entries or kernel drivers"
grep -xF 'IgnoredDevices=424/ec00,424/7800,46f4/2,627/1/$serial' /var/lib/tavlink/config.ini ||
  { cat /var/lib/tavlink/config.ini; exit 1; }
[ "\$(interface_driver 1-1:1.0)" = usbhid ] && [ "\$(interface_driver 1-5:1.0)" = snd-usb-audio ]
GUEST
