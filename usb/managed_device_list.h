#pragma once
// The USB layer's short uses of the device list: each locks the list, copies
// out what it needs and unlocks.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/message_builders.h"
#include "usb/managed_device.h"

namespace tavlink {

bool isDeviceManaged(std::uint32_t address);
// Addresses in list order.
std::vector<std::uint32_t> managedDeviceAddresses();
std::optional<DeviceInfoFields> copyDeviceInfoFields(std::uint32_t address);
// Appends the record; the pointer stays valid while the caller holds
// deviceAdditionLock (removal takes it too).
ManagedDevice* listManagedDevice(std::unique_ptr<ManagedDevice> device);

}  // namespace tavlink
