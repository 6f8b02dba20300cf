# The guest-side test program drives the real usbfs: capabilities, descriptors
# and bulk traffic through the SourceSink gadget.
vm_exec 240 <<<'/opt/tavlink/vm_guest_tests --gtest_color=no --gtest_filter=-HotRemoval.*:EngineProbe.*:EngineKeys.*:GuestHubPorts.*' || fail "guest usbfs tests"
