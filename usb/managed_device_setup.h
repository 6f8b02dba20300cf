#pragma once
// Turning a device the sharing policy accepted into a listed ManagedDevice.
#include <cstdint>
#include <optional>
#include <string>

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

// Reads the device's descriptors, speed and texts, opens its node, lists the
// record, raises onEnumeration and announces it. False (after logging) when
// the device could not be read or opened: then no record exists.
bool createManagedDevice(const NewDevice& device);

}  // namespace tavlink
