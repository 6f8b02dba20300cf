# A client powers off the port of the keyboard behind a switching hub (on
# root port 4); the kernel keeps the keyboard listed with its port off, and a
# SIGKILL leaves the port off. The next start powers it on again, with one
# line, and the kernel enumerates the keyboard anew (a new device number).
trap 'vm_daemon_cleanup; vm_monitor "device_del crashhubkbd" > /dev/null; vm_monitor "device_del crashhub" > /dev/null; vm_exec <<<"rm -f /opt/tavlink/host-changes"' EXIT
devnum() { vm_exec <<<'cat /sys/bus/usb/devices/1-4.1/devnum 2>/dev/null || echo -'; }
vm_monitor "device_add usb-hub,id=crashhub,bus=xhci.0,port=4,port-power=on"
vm_wait_guest '[ -e /sys/bus/usb/devices/1-4 ]' 60 || fail "the switching hub did not appear"
vm_monitor "device_add usb-kbd,id=crashhubkbd,bus=xhci.0,port=4.1"
vm_wait_guest '[ -e /sys/bus/usb/devices/1-4.1/1-4.1:1.0 ]' 60 || fail "the keyboard behind it did not appear"
vm_daemon_start "PingTimeout=300"
vm_wait_log "at address 141" 60
before=$(devnum)
vm_host_tests --gtest_filter='GuestClientChanges.PowersTheKeyboardsHubPortOff' || fail "the port power request"
vm_daemon_kill
sleep 2
[ "$(devnum)" = "$before" ] || fail "the port came on again with no daemon (device number $(devnum), $before before)"

vm_daemon_start "PingTimeout=300"
vm_wait_log "Powered port 1 of hub 1-4 on again" 60
vm_wait_guest '[ "$(cat /sys/bus/usb/devices/1-4.1/devnum 2>/dev/null)" != '"$before"' ] && [ "$(interface_driver 1-4.1:1.0)" = usbhid ]' 60 ||
  fail "the keyboard was not enumerated anew (device number $(devnum), $before before)"
vm_daemon_stop
vm_exec <<<'[ ! -e /opt/tavlink/host-changes ]' || fail "the clean stop left its record"
vm_monitor "device_del crashhubkbd" > /dev/null
vm_monitor "device_del crashhub" > /dev/null
vm_wait_guest '[ ! -e /sys/bus/usb/devices/1-4 ]' 60 || fail "the switching hub is still there"
