#pragma once
// Turning a device the sharing policy accepted into a listed ManagedDevice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlink {

struct NewDevice {
    std::uint32_t address = 0;
    std::string path;         // sysfs path as enumeration or the uevent gave it
    std::string productText;  // uevent PRODUCT: vendor/product/bcdDevice in hexadecimal
    std::string serial;
    std::string nodePath;
    std::uint32_t parentHubAddress = 0;
    std::optional<std::string> parentHubNodePath;
    bool nodeCreated = false;
};

// A device its creator has just listed, with what its enumeration hook needs.
struct ListedDevice {
    const void* record = nullptr;  // identity only: the record may be gone
    std::uint32_t address = 0;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::string sysfsPath;
    std::vector<std::uint8_t> descriptors;
    std::string serial;
    std::string product;
};

// Reads the device's descriptors, speed and texts, opens its node, lists the
// record and starts its engine. None (after logging) when the device could
// not be read or opened: then no record exists.
std::optional<ListedDevice> createManagedDevice(const NewDevice& device);

// After deviceAdditionLock is released: raises onEnumeration, then tells the
// clients about the device unless it has been removed meanwhile.
void announceListedDevice(const ListedDevice& device);

}  // namespace tavlink
