#pragma once
// A USB device for hot-plug tests that real kernel uevents can announce: the
// fixture keyboard's attributes under /devices/virtual/net/NAME, where the
// kernel puts a virtual network device of that name (see network_namespace.h).
#include <string>

#include "tests/support/usb_fixture_tree.h"

namespace tavlink::test {

// Adds the device to the tree with the uevent the kernel gave a keyboard
// hot-plugged at root port 4 (node 001/007, made as a regular file in the
// tree's dev and, when given, in nodeDir under the daemon's name for it).
// usb1 links to it, so its parent hub is found as for any device on usb1.
// Returns the kernel's device path.
std::string addVirtualUsbDevice(const UsbFixtureTree& tree, const std::string& name,
                                const std::string& nodeDir = "");

}  // namespace tavlink::test
