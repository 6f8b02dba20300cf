/*
 * Decides whether a USB device is withheld from sharing. When the uevent TYPE is present, the
 * IgnoredBuses, IgnoredDevices and AllowedDevices settings are read fresh on each call and applied
 * in that order. Every device is then tested for a vhci_hcd host controller. List items are
 * comma-separated and split with splitItems, and each device item is split on "/" by fieldsOf into
 * vendor, product and serial fields compared as hexadecimal ids.
 */
#include "usb/sharing_policy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "runtime/config_store.h"
#include "runtime/platform_paths.h"
#include "runtime/text_helpers.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

// Caps the "/bus/" needle at 15 characters; a bus name of 14 or more characters loses its trailing
// slash and matches by its first 14 characters.
constexpr std::size_t kBusNeedleMax = 15;

// ASCII-only lowercasing, so bus names and paths compare without regard to case.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Cast to 16 bits keeps only the low bits of the parsed value; text without hex digits gives 0.
std::uint16_t hex16(std::string_view text) { return static_cast<std::uint16_t>(hexValue(text)); }

// Fields of a "/"-separated item: missing ones are none, present ones may be empty.
struct ItemFields {
    std::string_view first;
    std::optional<std::string_view> second;
    std::optional<std::string_view> third;
};

// "46d/c52b/AB1" gives "46d", "c52b" and "AB1"; "46d" gives no second field; "46d//" gives two
// present but empty fields.
ItemFields fieldsOf(std::string_view item) {
    ItemFields f;
    std::size_t a = item.find('/');
    f.first = item.substr(0, a);
    if (a == std::string_view::npos) return f;
    std::string_view rest = item.substr(a + 1);
    std::size_t b = rest.find('/');
    f.second = rest.substr(0, b);
    if (b != std::string_view::npos) f.third = rest.substr(b + 1);
    return f;
}

}  // namespace

// Looping while start <= size also visits the last item; "a,,b," gives {"a","b"}, and an empty
// list gives no items.
std::vector<std::string_view> splitItems(std::string_view list, char separator) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(separator, start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

ProductIds productIdsOf(std::string_view productText) {
    ItemFields f = fieldsOf(productText);
    // A PRODUCT text without a "/" gives product id 0.
    return {hex16(f.first), hex16(f.second.value_or(""))};
}

// An item "usb3" refuses a path that contains "/usb3/" or ends with "/usb3", comparing in lower
// case.
bool refusedByIgnoredBuses(std::string_view path, std::string_view ignoredBuses) {
    std::string lowPath = lower(path);
    for (std::string_view item : splitItems(ignoredBuses)) {
        std::string bus = lower(item);
        std::string needle = "/" + bus + "/";
        if (needle.size() > kBusNeedleMax) needle.resize(kBusNeedleMax);
        if (lowPath.find(needle) != std::string::npos) return true;
        std::string tail = "/" + bus;
        if (lowPath.size() >= tail.size() && lowPath.compare(lowPath.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// The vendor must match. The product matches when it is absent, empty, "*", zero, or equal. Then
// any item without a serial field, any device with an empty serial, or an exact serial match
// refuses the device; "424/ec00" refuses vendor 0x424 product 0xec00 whatever the serial.
bool refusedByIgnoredDevices(std::string_view productText, std::string_view serial, std::string_view ignoredDevices) {
    ProductIds device = productIdsOf(productText);
    for (std::string_view item : splitItems(ignoredDevices)) {
        ItemFields f = fieldsOf(item);
        if (hex16(f.first) != device.vendorId) continue;
        bool productMatches = !f.second || f.second->empty() || *f.second == "*" || hex16(*f.second) == 0 ||
                              hex16(*f.second) == device.productId;
        if (!productMatches) continue;
        if (!f.third || serial.empty() || *f.third == serial) return true;
    }
    return false;
}

// A matching item admits the device. If no item matches, it is refused, including when a non-empty
// list such as "," holds no items at all.
bool refusedByAllowedDevices(std::string_view productText, std::string_view allowedDevices) {
    if (allowedDevices.empty()) return false;
    ProductIds device = productIdsOf(productText);
    for (std::string_view item : splitItems(allowedDevices)) {
        ItemFields f = fieldsOf(item);
        if (hex16(f.first) != device.vendorId) continue;
        if (!f.second || *f.second == "*" || hex16(*f.second) == device.productId) return false;
    }
    return true;
}

// The bus number must parse fully inside int range; busnum "3" leads to the manufacturer attribute
// of the sys root's bus/usb/devices/usb3.
bool onVirtualHostController(const std::string& sysfsDir) {
    std::optional<std::string> busText = readSysfsFile(sysfsDir, "busnum", false);
    if (!busText) return false;
    std::string line = firstLine(*busText);
    errno = 0;
    char* end = nullptr;
    long bus = std::strtol(line.c_str(), &end, 10);
    // Any parse problem counts as not virtual, so the device is not refused on this ground.
    if (end == line.c_str() || errno == ERANGE || bus < INT_MIN || bus > INT_MAX) return false;
    std::optional<std::string> maker =
        readSysfsFile(platform::sysPath("bus/usb/devices/usb" + std::to_string(bus)), "manufacturer", false);
    return maker && firstLine(*maker).find("vhci_hcd") != std::string::npos;
}

// With an empty type, the settings lists are skipped and only the virtual host controller test
// decides. kDefaultIgnoredDevices is passed as the default for IgnoredDevices.
bool sharingRefused(const std::string& sysfsDir, std::string_view type, std::string_view productText,
                    std::string_view serial) {
    if (!type.empty()) {
        if (std::optional<std::string> buses = getConfigString("IgnoredBuses")) {
            if (refusedByIgnoredBuses(sysfsDir, *buses)) return true;
        }
        std::string ignored = getConfigString("IgnoredDevices", kDefaultIgnoredDevices).value_or("");
        if (refusedByIgnoredDevices(productText, serial, ignored)) return true;
        if (std::optional<std::string> allowed = getConfigString("AllowedDevices")) {
            if (refusedByAllowedDevices(productText, *allowed)) return true;
        }
    }
    return onVirtualHostController(sysfsDir);
}

}  // namespace tavlink
