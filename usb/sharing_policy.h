#pragma once
// Which USB devices the server shares: the IgnoredBuses, IgnoredDevices and
// AllowedDevices settings and the virtual host controller test.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlink {

inline constexpr std::string_view kDefaultIgnoredDevices = "424/ec00,424/7800";

// Items as they stand between the commas; empty items are skipped.
std::vector<std::string_view> splitItems(std::string_view list, char separator = ',');

struct ProductIds {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};
// The first two "/"-separated fields of a uevent PRODUCT value, hexadecimal.
ProductIds productIdsOf(std::string_view productText);

bool refusedByIgnoredBuses(std::string_view path, std::string_view ignoredBuses);
bool refusedByIgnoredDevices(std::string_view productText, std::string_view serial, std::string_view ignoredDevices);
// An empty list admits everything.
bool refusedByAllowedDevices(std::string_view productText, std::string_view allowedDevices);
// The device's bus is a virtual host controller (its root hub's manufacturer
// names vhci_hcd). sysfsDir is the device's sysfs directory.
bool onVirtualHostController(const std::string& sysfsDir);

// The whole decision, reading the settings now. type is the uevent TYPE value
// (the lists apply only when it is not empty).
bool sharingRefused(const std::string& sysfsDir, std::string_view type, std::string_view productText,
                    std::string_view serial);

}  // namespace tavlink
