/*
 * Reads and writes a listed device record through withManagedDevice, copying fields out inside the
 * callback so nothing refers to the record afterwards.
 */
#include "server/device_snapshot.h"

#include "usb/managed_device_list.h"

namespace tavlink {

std::optional<DeviceSnapshot> deviceSnapshot(std::uint32_t address) {
    std::optional<DeviceSnapshot> snapshot;
    withManagedDevice(address, [&](ManagedDevice& device) {
        // Emplaced only when the callback runs, so an unlisted address yields nullopt.
        snapshot.emplace();
        snapshot->info = deviceInfoFieldsOf(device);
        snapshot->sysfsPath = device.sysfsPath;
        snapshot->speed = device.speed;
        snapshot->nodePath = device.nodePath;
        snapshot->nodeCreated = device.nodeCreated;
    });
    return snapshot;
}

// No effect when the address is no longer listed.
void setDeviceState(std::uint32_t address, DeviceState state) {
    withManagedDevice(address, [state](ManagedDevice& device) { device.state = state; });
}

std::uint8_t deviceSpeedOr2(std::uint32_t address) {
    std::uint8_t speed = static_cast<std::uint8_t>(DeviceSpeed::High);
    withManagedDevice(address, [&](ManagedDevice& device) { speed = static_cast<std::uint8_t>(device.speed); });
    return speed;
}

}  // namespace tavlink
