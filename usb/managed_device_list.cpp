#include "usb/managed_device_list.h"

#include "runtime/blocking_queue.h"

namespace tavlink {
namespace {
BlockingQueue<std::unique_ptr<ManagedDevice>>& devices() {
    static BlockingQueue<std::unique_ptr<ManagedDevice>> list;
    return list;
}
}  // namespace

bool isDeviceManaged(std::uint32_t address) {
    return devices().withLock([address](auto& items) {
        for (const auto& device : items) {
            if (device && device->address == address) return true;
        }
        return false;
    });
}

std::vector<std::uint32_t> managedDeviceAddresses() {
    return devices().withLock([](auto& items) {
        std::vector<std::uint32_t> addresses;
        for (const auto& device : items) {
            if (device) addresses.push_back(device->address);
        }
        return addresses;
    });
}

std::optional<DeviceInfoFields> copyDeviceInfoFields(std::uint32_t address) {
    return devices().withLock([address](auto& items) -> std::optional<DeviceInfoFields> {
        for (const auto& device : items) {
            if (device && device->address == address) return deviceInfoFieldsOf(*device);
        }
        return std::nullopt;
    });
}

ManagedDevice* listManagedDevice(std::unique_ptr<ManagedDevice> device) {
    ManagedDevice* raw = device.get();
    devices().push(std::move(device));
    return raw;
}

}  // namespace tavlink
