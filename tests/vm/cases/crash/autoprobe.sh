# AutoAttachToKernel=0 switches the kernel's auto-probing off; a SIGKILL
# leaves it off. The next start sets it back before anything else (also when
# that run switches it off again itself), so its stop leaves 1 and a keyboard
# plugged in after the restart gets usbhid.
trap 'vm_daemon_cleanup; vm_monitor "device_del crashkbd" > /dev/null; vm_exec <<<"echo 1 > /sys/bus/usb/drivers_autoprobe; rm -f /opt/tavlink/host-changes"' EXIT
autoprobe() { vm_exec <<<'cat /sys/bus/usb/drivers_autoprobe'; }
vm_daemon_start "AutoAttachToKernel=0"
[ "$(autoprobe)" = 0 ] || fail "auto-probing is not off while the daemon runs"
vm_daemon_kill
[ "$(autoprobe)" = 0 ] || fail "the crash did not leave auto-probing off"

vm_daemon_start "AutoAttachToKernel=0"
vm_daemon_log | grep -qF "Set drivers_autoprobe back to 1" || fail "no line for the auto-probing set back"
vm_daemon_stop
[ "$(autoprobe)" = 1 ] || fail "the restarted daemon's stop left auto-probing at $(autoprobe)"

vm_daemon_start "AutoAttachToKernel=0"
vm_daemon_kill
vm_daemon_start "AutoAttachToKernel=1"
[ "$(autoprobe)" = 1 ] || fail "auto-probing is off after the restart"
vm_monitor "device_add usb-kbd,id=crashkbd,bus=xhci.0,port=4"
vm_wait_guest '[ "$(interface_driver 1-4:1.0)" = usbhid ]' 60 || fail "a keyboard plugged in after the restart got no usbhid"
vm_daemon_stop
vm_monitor "device_del crashkbd" > /dev/null
vm_wait_guest '[ ! -e /sys/bus/usb/devices/1-4 ]' 60 || fail "the keyboard did not leave"
vm_exec <<<'[ ! -e /opt/tavlink/host-changes ]' || fail "the clean stop left its record"
