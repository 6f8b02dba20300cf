#pragma once
// Deciding for every USB device in sysfs whether it is shared, and turning
// the shared ones into managed devices.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "usb/managed_device_setup.h"

namespace tavlink {

// Held from the test whether a device is already managed to the end of its
// creation, by every thread that adds devices; the removal of a device takes
// it to check the record and again to unlist it (never across its hooks or
// joins), so a record being created is never freed under its creator. The
// enumeration hook and the announcement run after it is released.
std::mutex& deviceAdditionLock();

// Orders a new device's announcement and the one its removal sends: held by
// the creator from the check that its record is still listed to the end of
// its announcement, and by the removal from the unlisting to the end of its
// own. Taken before deviceAdditionLock and every lock announcing takes.
std::mutex& deviceAnnouncementLock();

// Shutdown: waits for a creation under way, then refuses every later addition.
void closeDeviceAdditions();
// Tests: additions allowed again.
void resetDeviceAdditions();

// uevent: the device's sysfs uevent text; path: /sys/bus/usb/devices/NAME
// during enumeration, the kernel's device path at hot-plug. Callers hold
// deviceAdditionLock, and pass a device it listed to announceListedDevice
// once they have released it.
[[nodiscard]] std::optional<ListedDevice> processDeviceAdded(std::string_view uevent, const std::string& path,
                                                             bool hotplug);

// processDeviceAdded for every device of /sys/bus/usb/devices not yet managed.
void enumerateUsbDevices();

// Start-up, before any hand-back: the ports the configuration claims are
// claimed at once, so the kernel binds no driver behind them from then on
// (enumeration then finds those hubs claimed).
void claimHubPortsBeforeHandBack();
// True when the device (sysfs name) hangs off a port this run has claimed.
bool sitsOnClaimedPort(std::string_view name);

// Start-up, after the claims and before enumerateUsbDevices, and the stop:
// each device the host change record names goes back to the kernel's drivers
// as a release would send it (configuration set back first, onPassToKernel,
// then the PassToKernel handler), one log line each, and leaves the record.
// Left as it is: a device no longer there with the ids and serial recorded, one
// on a claimed port, every one with AutoAttachToKernel "0". Devices the record
// does not name are not looked at.
void handBackRecordedDevices();

// Lists the device in the host change record (with the configuration it has
// now) before its drivers are detached or its configuration changed.
void recordDeviceChange(const std::string& sysfsPath, std::uint16_t vendorId, std::uint16_t productId);

// Hands a hot-plugged device that is not shared to the kernel's drivers
// (address, path). Installed by the device removal code; without one nothing
// is handed over.
using PassToKernel = std::function<void(std::uint32_t address, const std::string& path)>;
void setPassToKernel(PassToKernel handler);

}  // namespace tavlink
