# Hub requests from the host: port status behind the emulated hub (1-3.1) and
# on a root port (1-1) as the hubs themselves report it, the hub descriptor by
# a hub class request as the kernel reads it, port power off and on behind a
# hub that switches power (hot-plugged on root port 4 with a keyboard on its
# port 1), another client's device behind that hub keeping its port power, and
# a claimed port refusing another claim until it is released.
trap 'vm_daemon_cleanup; vm_monitor "device_del hubkbd" > /dev/null; vm_monitor "device_del powerhub" > /dev/null' EXIT
vm_monitor "device_add usb-hub,id=powerhub,bus=xhci.0,port=4,port-power=on"
vm_wait_guest '[ -e /sys/bus/usb/devices/1-4 ]' 60 || fail "the switching hub did not appear"
vm_monitor "device_add usb-kbd,id=hubkbd,bus=xhci.0,port=4.1"
vm_wait_guest '[ -e /sys/bus/usb/devices/1-4.1/1-4.1:1.0 ]' 60 || fail "the keyboard behind it did not appear"
vm_daemon_start "PingTimeout=300"
vm_wait_log "at address 141" 60
rm -f "$RUN/share/out/port-status.txt" "$RUN/share/out/hub-descriptor.txt"
export TAVLINK_VM_OUT=$RUN/share/out
vm_host_tests --gtest_filter='GuestHubRequests.PortStatus*:GuestHubRequests.HubDescriptor*' || fail "port status and hub descriptor"
vm_exec 120 <<<'/opt/tavlink/vm_guest_tests --gtest_color=no --gtest_filter=GuestHubPorts.PortStatus*:GuestHubPorts.HubDescriptor*' ||
  fail "what the hubs report"
vm_host_tests --gtest_filter='GuestHubRequests.PortPower*' || fail "port power"
gone_before=$(vm_daemon_log | grep -cF 'Unmanaging device 141 ' || true)
vm_host_tests --gtest_filter='GuestHubRequests.APortHeldByAnotherClientStaysOn' || fail "a held port"
vm_daemon_log | grep -qF 'Refusing request (type 48) for device 141 from connection' ||
  fail "no refusal line for the port power request"
[ "$(vm_daemon_log | grep -cF 'Unmanaging device 141 ' || true)" = "$gone_before" ] ||
  fail "the held keyboard lost its port"

vm_host_tests --gtest_filter='GuestHubRequests.ClaimPort' || fail "claim"
vm_daemon_log | grep -qF "Dynamically CLAIMed port 1 for device 131" || fail "no claim line"
vm_exec 60 <<<'HUB_PORT_EXPECT=busy /opt/tavlink/vm_guest_tests --gtest_color=no --gtest_filter=GuestHubPorts.ClaimOfTheDevicePort' ||
  fail "a claimed port took another claim"
vm_host_tests --gtest_filter='GuestHubRequests.ReleasePort' || fail "release"
vm_daemon_log | grep -qF "Dynamically RELEASEd port 1 for device 131" || fail "no release line"
vm_exec 60 <<<'HUB_PORT_EXPECT=free /opt/tavlink/vm_guest_tests --gtest_color=no --gtest_filter=GuestHubPorts.ClaimOfTheDevicePort' ||
  fail "the released port is still claimed"
vm_daemon_stop
vm_monitor "device_del hubkbd" > /dev/null
vm_monitor "device_del powerhub" > /dev/null
vm_wait_guest '[ ! -e /sys/bus/usb/devices/1-4 ]' 60 || fail "the switching hub is still there"
