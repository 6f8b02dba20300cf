/*
 * Holds the single device list in a function-local static and the DeviceEvents pointer in an
 * atomic. Every lookup and removal works inside one withLock pass, skips null slots and hands back
 * addresses, a bool or moved-out records rather than pointers into the list; only
 * listManagedDevice returns a raw pointer.
 */
#include "usb/managed_device_list.h"

#include "usb/device_events.h"

#include <atomic>

namespace tavlink {
namespace {
std::atomic<DeviceEvents*> g_deviceEvents{nullptr};

DeviceList& devices() { return managedDeviceList(); }
}  // namespace

DeviceList& managedDeviceList() {
    // Built on the first call; C++ makes that first construction thread-safe.
    static DeviceList list;
    return list;
}

// The release store pairs with the acquire load below: a reader that gets the pointer also sees
// what was written before it was set.
void setDeviceEvents(DeviceEvents* events) { g_deviceEvents.store(events, std::memory_order_release); }

DeviceEvents* deviceEvents() { return g_deviceEvents.load(std::memory_order_acquire); }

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

ManagedDevice* listManagedDevice(std::unique_ptr<ManagedDevice> device) {
    ManagedDevice* raw = device.get();
    devices().push(std::move(device));
    return raw;
}

bool withManagedDevice(std::uint32_t address, const std::function<void(ManagedDevice&)>& fn) {
    return devices().withLock([&](auto& items) {
        for (auto& device : items) {
            if (device && device->address == address) {
                // fn runs with the lock held, so other list calls wait until it returns.
                fn(*device);
                return true;
            }
        }
        return false;
    });
}

std::optional<std::uint32_t> findManagedDevice(const std::function<bool(const ManagedDevice&)>& fn) {
    return devices().withLock([&](auto& items) -> std::optional<std::uint32_t> {
        for (const auto& device : items) {
            if (device && fn(*device)) return device->address;
        }
        return std::nullopt;
    });
}

std::unique_ptr<ManagedDevice> unlistManagedDevice(std::uint32_t address) {
    std::vector<std::unique_ptr<ManagedDevice>> taken = devices().withLock([address](auto& items) {
        std::vector<std::unique_ptr<ManagedDevice>> out;
        // Scanning goes on after a match, and erase returns the next element, so every record with
        // that address is taken.
        for (auto it = items.begin(); it != items.end();) {
            if (*it && (*it)->address == address) {
                out.push_back(std::move(*it));
                it = items.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    });
    // Records freed outside the lock: their destructors join threads.
    if (taken.empty()) return nullptr;
    // With two records at address 5, the first is returned and the second is destroyed when taken
    // goes out of scope.
    std::unique_ptr<ManagedDevice> first = std::move(taken.front());
    return first;
}

}  // namespace tavlink
