# A guest process forges a "remove" for the keyboard and an "add" for a
# device behind the hub that is not there; the daemon takes neither. A real
# device plugged in afterwards is the barrier: once the daemon has taken it,
# it has read the forged messages before it.
vm_daemon_start "PingTimeout=600"
trap 'vm_daemon_cleanup; vm_monitor "device_del barrier" > /dev/null' EXIT
vm_exec 120 <<'GUEST' > "$RUN/forged.out" || { cat "$RUN/forged.out"; fail "forged uevents"; }
TAVLINK_VM_FORGE_REMOVE=1-1 TAVLINK_VM_FORGE_ADD="$(readlink -f /sys/bus/usb/devices/1-3 | sed 's|^/sys||')/1-3.7" \
  /opt/tavlink/vm_guest_tests --gtest_color=no --gtest_filter='ForgedUevent.*'
GUEST
grep -q 'PASSED.* 1 test' "$RUN/forged.out" && ! grep -q SKIPPED "$RUN/forged.out" || { cat "$RUN/forged.out"; fail "the forging program did not run"; }

vm_monitor "device_add usb-kbd,id=barrier,bus=xhci.0,port=8"
vm_wait_guest '[ -e /sys/bus/usb/devices/1-8/1-8:1.0 ]' 60 || fail "the barrier keyboard did not appear"
snap=$(vm_usb_snapshot)
vm_wait_log "$(vm_found_line "$snap" 1-8)" 60
vm_daemon_log | grep -q "Unmanaging device" && fail "the forged remove was taken"
vm_daemon_log | grep -q "opening device file" && fail "the forged add was taken"
TAVLINK_VM_EXPECT=$(ls "$snap" | grep -v -e : -e '^usb' | tr '\n' ' ') \
  vm_host_tests --gtest_filter='GuestDeviceList.*' || fail "device list after the forged messages"

# The kernel's own removal is taken.
vm_monitor "device_del barrier"
vm_wait_guest '[ ! -e /sys/bus/usb/devices/1-8 ]' 60 || fail "the barrier keyboard is still there"
vm_wait_log "Unmanaging device 18 [0627:0001]" 60
vm_daemon_stop
