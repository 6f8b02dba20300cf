# Only what the record names is handed back at start: the tablet whose usbhid
# the administrator unbound stays without a driver, and the serial adapter on
# a port ClaimPort claims (left driverless) gets no ftdi_sio after a crash and
# restart, since the claims come before any hand-back.
trap 'vm_daemon_cleanup; vm_exec <<<"rm -f /opt/tavlink/host-changes; usb_drivers_back"' EXIT
vm_exec <<<'echo 1-2:1.0 > /sys/bus/usb/drivers/usbhid/unbind; echo 1-3.1:1.0 > /sys/bus/usb/drivers/ftdi_sio/unbind' ||
  fail "unbinding the tablet and the adapter"
config=$(printf 'AutoAttachToKernel=1\nClaimPort=131')
vm_daemon_start "$config"
vm_wait_log "Claiming port 1 on hub" 60
vm_daemon_kill
vm_daemon_start "$config"
vm_wait_log "Claiming port 1 on hub" 60
vm_wait_log "at address 11" 60
[ "$(vm_exec <<<'interface_driver 1-2:1.0')" = - ] || fail "the tablet the administrator unbound got a driver"
[ "$(vm_exec <<<'interface_driver 1-3.1:1.0')" = - ] || fail "the adapter on the claimed port got a driver"
vm_daemon_log | grep -qF "handing it back" && fail "the daemon handed back a device no record named"
vm_daemon_stop
[ "$(vm_exec <<<'interface_driver 1-2:1.0')" = - ] || fail "the tablet got a driver at the stop"
