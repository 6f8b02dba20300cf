#pragma once
// The USB layer's short uses of the device list: each locks the list, copies
// out what it needs and unlocks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/blocking_queue.h"
#include "usb/managed_device.h"

namespace tavlink {

// The one list of managed device records, keyed by device address.
using DeviceList = BlockingQueue<std::unique_ptr<ManagedDevice>>;
DeviceList& managedDeviceList();

bool isDeviceManaged(std::uint32_t address);
// Addresses in list order.
std::vector<std::uint32_t> managedDeviceAddresses();

// Appends the record; the pointer stays valid while the caller holds
// deviceAdditionLock (removal takes it too).
ManagedDevice* listManagedDevice(std::unique_ptr<ManagedDevice> device);

// Runs fn on the first record with that address under the list's lock; false
// when there is none. fn only copies or stores fields.
bool withManagedDevice(std::uint32_t address, const std::function<void(ManagedDevice&)>& fn);
// Address of the first record fn accepts (under the list's lock).
std::optional<std::uint32_t> findManagedDevice(const std::function<bool(const ManagedDevice&)>& fn);
// Takes every record with that address out of the list; the first is returned.
std::unique_ptr<ManagedDevice> unlistManagedDevice(std::uint32_t address);

}  // namespace tavlink
