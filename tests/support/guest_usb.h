#pragma once
// The QEMU guest's real USB devices by sysfs name ("3-1"), for the programs
// that run inside the guest: its tests and benchmarks.
#include <cstdint>
#include <string>
#include <vector>

namespace tavlink::test {

std::string sysfsDevice(const std::string& name);  // /sys/bus/usb/devices/NAME
std::string readFirstLine(const std::string& path);
std::string usbfsNodePath(const std::string& name);  // /dev/bus/usb/BBB/DDD
// The daemon's address of the device: the digits of its sysfs name.
std::uint32_t deviceAddressOf(const std::string& name);
// Closing a usbfs node releases the interfaces it claimed, but their drivers
// come back only when each interface is probed (probing the device alone does not).
void reprobeInterfaces(const std::string& name);

}  // namespace tavlink::test
