/*
 * Finds the hub a device is attached to by scanning /sys/bus/usb/devices for the entry that has
 * the device's directory as a child. It then checks that the entry's uevent TYPE marks it as a
 * hub, gets its usbfs node through ensureHubDeviceNode, and optionally reports the hub's device
 * address.
 */
#include "usb/parent_hub.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/unique_dir.h"
#include "usb/device_nodes.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {

std::optional<std::string> findParentHub(const std::string& path, std::uint32_t* parentAddress) {
    std::string full = sysfsFullPath(path);
    // The leaf keeps its leading slash, e.g. "/1-1.4", so that appending it to an entry name tests
    // for a child directory.
    std::size_t slash = full.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string leaf = full.substr(slash);

    std::string devices = platform::sysPath("bus/usb/devices");
    UniqueDir dir(::opendir(devices.c_str()));
    if (!dir) {
        int e = errno;
        logError("Failed to open /sys/bus/usb/devices, %d (%s)", e, strerror(e));
        return std::nullopt;
    }
    std::string parent;
    // The first entry that has the leaf below it is taken, e.g. "1-1" because "1-1/1-1.4" exists;
    // when no entry has it, the result is none.
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (!isUsbDeviceEntry(name)) continue;
        struct stat st;
        if (::stat((devices + "/" + name + leaf).c_str(), &st) == 0) {
            parent = name;
            break;
        }
    }
    if (parent.empty()) return std::nullopt;

    std::string link = devices + "/" + parent;
    std::string real = link;
    // The bus/usb/devices entry is a symlink; it is resolved so that uevent and the address come
    // from the real device directory. If resolution fails, the link path itself is read.
    if (char* resolved = ::realpath(link.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    }
    std::optional<std::string> uevent = readSysfsFile(real, "uevent", false);
    if (!uevent) {
        logError("Error loading uevent from parent hub calculated to be at %s from device path %s", real.c_str(),
                 full.c_str());
        return std::nullopt;
    }
    // Only a TYPE whose first character is '9' passes as a hub; a missing TYPE becomes "" and is
    // refused.
    if (getUeventValue(*uevent, "TYPE").value_or("").rfind('9', 0) != 0) {
        logError("Error, parent of %s is not a hub", full.c_str());
        return std::nullopt;
    }
    std::optional<std::string> node = ensureHubDeviceNode(*uevent);
    // The address is written only when a node was found and the caller passed a pointer; a
    // resolved ".../1-1" gives 11.
    if (node && parentAddress) *parentAddress = deviceAddressFromPath(real);
    return node;
}

}  // namespace tavlink
