/*
 * Maps a guest USB device's sysfs name to its sysfs directory, its usbfs node and the daemon's
 * address. It reprobes the device's interfaces by writing each interface name to the bus's
 * drivers_probe file.
 */
#include "tests/support/guest_usb.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tavlink::test {

std::string sysfsDevice(const std::string& name) { return "/sys/bus/usb/devices/" + name; }

std::string readFirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
}

std::string usbfsNodePath(const std::string& name) {
    char path[64];
    // Bus 3 and device 12 give /dev/bus/usb/003/012; stoi throws if either file is missing or
    // empty.
    std::snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d",
                  std::stoi(readFirstLine(sysfsDevice(name) + "/busnum")),
                  std::stoi(readFirstLine(sysfsDevice(name) + "/devnum")));
    return path;
}

std::uint32_t deviceAddressOf(const std::string& name) {
    std::string digits;
    // For 3-1 the digits are 31; a name with no digit makes stoul throw.
    for (char c : name) {
        if (c >= '0' && c <= '9') digits += c;
    }
    return static_cast<std::uint32_t>(std::stoul(digits));
}

void reprobeInterfaces(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator(sysfsDevice(name))) {
        const std::string interface = entry.path().filename().string();
        // Only entries named NAME:... are interfaces; other children of the device directory are
        // skipped.
        if (interface.rfind(name + ":", 0) == 0) std::ofstream("/sys/bus/usb/drivers_probe") << interface;
    }
}

}  // namespace tavlink::test
