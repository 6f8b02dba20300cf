#pragma once
// Taking devices away from the clients: unmanaging one, ignoring a kind of
// device, and handing a device back to the kernel's drivers.
#include <cstdint>
#include <optional>
#include <string>

namespace tavlink {

// Force-unbinds a bound device, queues onDeviceUnplug when asked (it runs on
// the unplug hook worker), stops the device's engine (every open transfer and
// queued op answered once), removes a node the server made, frees the record
// and tells the clients. One thread at a time: the DeviceManager thread, or
// main once that thread has ended. Takes deviceAdditionLock only to check the
// record and to unlist it, so never call it (nor wait for a job that does)
// while holding that lock.
void unmanageDevice(std::uint32_t address, bool runUnplugHook);

// Main at shutdown, after the DeviceManager thread ended: every device, no
// unplug hook, the engines stopped side by side.
void unmanageAllDevices();

// Adds the entry to IgnoredDevices unless one covers it already, then
// unmanages the managed devices it covers. An empty serial counts as none.
// A new entry for a list of kMaxIgnoredDevices entries is refused with a log line.
void ignoreDevice(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& serial);

// True, with the log line, when the device needs a new entry and there is no room for it.
bool ignoredDevicesFull(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& serial);

// Through sysfs: the device's driver lets go and the kernel probes it again.
// A managed device gives up its usbfs descriptor meanwhile and gets a new one.
void passDeviceToKernel(std::uint32_t address, const std::string& sysfsPath);

}  // namespace tavlink
