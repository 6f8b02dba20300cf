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

// Start-up, with AutoAttachToKernel "1", before enumerateUsbDevices (so before
// any hub port is claimed or device managed, and no client can hold one): a
// device the policy shares whose interfaces all lack a driver was left so by a
// daemon that ended while a client held it, and goes back to the kernel's
// drivers as its release would have sent it (onPassToKernel, then the
// PassToKernel handler). Hubs and devices without interfaces are left alone.
void handBackDriverlessDevices();

// Hands a hot-plugged device that is not shared to the kernel's drivers
// (address, path). Installed by the device removal code; without one nothing
// is handed over.
using PassToKernel = std::function<void(std::uint32_t address, const std::string& path)>;
void setPassToKernel(PassToKernel handler);

}  // namespace tavlink
