#include "usb/enumeration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/server_state.h"
#include "runtime/unique_dir.h"
#include "usb/claimed_hubs.h"
#include "usb/device_nodes.h"
#include "usb/managed_device_list.h"
#include "usb/managed_device_setup.h"
#include "usb/parent_hub.h"
#include "usb/sharing_policy.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

constexpr std::size_t kSerialMax = 127;
constexpr std::size_t kPortCountLineMax = 15;

PassToKernel& passToKernelHandler() {
    static PassToKernel handler;
    return handler;
}


bool autoAttachToKernel() {
    return getConfigString("AutoAttachToKernel", kBuildProfile.defaultAutoAttachToKernel).value_or("") == "1";
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string readSerial(const std::string& path) {
    std::string serial;
    if (readWholeFile(sysfsFullPath(path) + "/serial", serial, kSerialMax) != FileRead::Ok) return "";
    std::size_t cut = serial.find_first_of(std::string_view("\n\0", 2));
    if (cut != std::string::npos) serial.resize(cut);
    return serial;
}

void handToKernel(const std::string& path, std::string_view productText) {
    ProductIds ids = productIdsOf(productText);
    int result = runDeviceEventHook("onPassToKernel", ids.vendorId, ids.productId, nullptr, &path, 0, nullptr, {});
    if (result == kHookTookOver || result == kHookFailed) return;
    if (const PassToKernel& handler = passToKernelHandler()) handler(deviceAddressFromPath(path), path);
}

// The device's directory with links resolved, as the sharing policy judges it.
std::string resolvedSysfsDir(const std::string& path) {
    std::string sysfsDir = sysfsFullPath(path);
    if (char* real = ::realpath(sysfsDir.c_str(), nullptr)) {
        sysfsDir = real;
        std::free(real);
    }
    return sysfsDir;
}

// True when the device's directory holds interfaces (NAME:C.I) and none has a driver link.
bool interfacesLackDrivers(const std::string& sysfsDir, const std::string& name) {
    UniqueDir dir(::opendir(sysfsDir.c_str()));
    if (!dir) return false;
    const std::string prefix = name + ":";
    bool anyInterface = false;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view entryName = entry->d_name;
        if (entryName.substr(0, prefix.size()) != prefix) continue;
        anyInterface = true;
        struct stat st;
        if (::lstat((sysfsDir + "/" + std::string(entryName) + "/driver").c_str(), &st) == 0) return false;
    }
    return anyInterface;
}

// The hub's node opened write-only, for claiming its ports; invalid after logging.
UniqueFd openHubForClaims(std::string_view uevent, std::string& node) {
    std::optional<std::string> made = ensureHubDeviceNode(uevent);
    if (!made) return UniqueFd();
    node = *made;
    UniqueFd fd = openDeviceNode(node, O_WRONLY);
    if (!fd) {
        int e = errno;
        logError("Error %d opening hub %s, %s", e, node.c_str(), strerror(e));
    }
    return fd;
}

// Reads maxchild; 0 (after logging) when it cannot be known.
unsigned hubPortCount(const std::string& path) {
    std::string file = sysfsFullPath(path) + "/maxchild";
    std::string text;
    FileRead read = readWholeFile(file, text, kPortCountLineMax);
    if (read == FileRead::OpenFailed) {
        int e = errno;
        logError("Error %d determining ports for hub %s, %s", e, path.c_str(), strerror(e));
        return 0;
    }
    if (read == FileRead::Empty) {
        int e = errno;
        logError("Error %d reading num ports for hub %s, %s", e, path.c_str(), strerror(e));
        return 0;
    }
    std::string line = firstLine(text);
    errno = 0;
    char* end = nullptr;
    long count = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || errno == ERANGE || count < 0 || count > INT_MAX) {
        int e = errno != 0 ? errno : EINVAL;
        logError("Error %d parsing num ports for hub %s, %s", e, path.c_str(), strerror(e));
        return 0;
    }
    return static_cast<unsigned>(count);
}

void claimPort(int fd, unsigned port) {
    if (claimHubPort(fd, port) != 0) {
        int e = errno;
        logWarning("Warning, error %d claiming port %d, %s", e, static_cast<int>(port), strerror(e));
    }
}

void claimAllPorts(std::string_view uevent, const std::string& path) {
    if (isHubClaimed(path)) return;
    std::string node;
    UniqueFd fd = openHubForClaims(uevent, node);
    if (!fd) return;
    if (unsigned count = hubPortCount(path); count > 0) {
        logInfo("Claiming %u ports on hub %s", count, node.c_str());
        for (unsigned port = 1; port <= count; ++port) claimPort(fd.get(), port);
    }
    addClaimedHub({std::move(fd), path});
}

// Items of ClaimPort naming this hub: the hub's address followed by one character.
std::vector<std::string> claimPortItemsFor(std::uint32_t hubAddress) {
    std::vector<std::string> items;
    std::optional<std::string> setting = getConfigString("ClaimPort");
    if (!setting) return items;
    std::string prefix = std::to_string(hubAddress);
    for (std::string_view item : splitItems(*setting)) {
        if (item.size() == prefix.size() + 1 && item.substr(0, prefix.size()) == prefix) items.emplace_back(item);
    }
    return items;
}

// True when the configuration claims ports of this hub (it is then not managed).
bool claimConfiguredPorts(std::string_view uevent, const std::string& path) {
    std::uint32_t address = deviceAddressFromPath(path);
    if (claimPortItemsFor(address).empty()) return false;
    if (isHubClaimed(path)) return true;
    std::string node;
    UniqueFd fd = openHubForClaims(uevent, node);
    if (!fd) return true;
    for (const std::string& item : claimPortItemsFor(address)) {
        unsigned port = static_cast<unsigned>(decimalValue(item.substr(item.size() - 1)));
        logInfo("Claiming port %u on hub %s", port, path.c_str());
        claimPort(fd.get(), port);
    }
    addClaimedHub({std::move(fd), path});
    return true;
}

// A uevent's TYPE (class/subclass/protocol) names a hub.
bool isHubType(std::string_view type) { return !type.empty() && type.front() == '9'; }

// Calls visit(name, path) for each device entry of /sys/bus/usb/devices, until
// it returns false; false when the directory cannot be read (errno says why).
bool forEachUsbDeviceEntry(const std::function<bool(const std::string&, const std::string&)>& visit) {
    UniqueDir dir(::opendir(platform::sysPath("bus/usb/devices").c_str()));
    if (!dir) return false;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (!isUsbDeviceEntry(name)) continue;
        if (!visit(name, platform::sysPath("bus/usb/devices/" + name))) break;
    }
    return true;
}

}  // namespace

std::mutex& deviceAdditionLock() {
    static std::mutex lock;
    return lock;
}

std::mutex& deviceAnnouncementLock() {
    static std::mutex lock;
    return lock;
}

namespace {
bool g_additionsClosed = false;  // under deviceAdditionLock
}  // namespace

void closeDeviceAdditions() {
    std::lock_guard<std::mutex> guard(deviceAdditionLock());
    g_additionsClosed = true;
}

void resetDeviceAdditions() {
    std::lock_guard<std::mutex> guard(deviceAdditionLock());
    g_additionsClosed = false;
}

void setPassToKernel(PassToKernel handler) { passToKernelHandler() = std::move(handler); }

void handBackDriverlessDevices() {
    if (!autoAttachToKernel()) return;
    // Failing to read the directory is reported by the enumeration that follows.
    forEachUsbDeviceEntry([](const std::string& name, const std::string& path) {
        // Root hubs are never shared.
        if (name.rfind("usb", 0) == 0) return true;
        std::optional<std::string> uevent = readSysfsFile(path, "uevent", false);
        if (!uevent || getUeventValue(*uevent, "DEVTYPE").value_or("").rfind("usb_device", 0) != 0) return true;
        std::string type = getUeventValue(*uevent, "TYPE").value_or("");
        // Binding refuses hubs, so none is left without its driver.
        if (isHubType(type)) return true;
        std::string productText = getUeventValue(*uevent, "PRODUCT").value_or("");
        std::string sysfsDir = resolvedSysfsDir(path);
        if (sharingRefused(sysfsDir, type, productText, readSerial(path))) return true;
        if (!interfacesLackDrivers(sysfsDir, name)) return true;
        ProductIds ids = productIdsOf(productText);
        logInfo("Device %u [%04x:%04x] has no driver, handing it back to the kernel", deviceAddressFromName(name),
                ids.vendorId, ids.productId);
        handToKernel(path, productText);
        return true;
    });
}

std::optional<ListedDevice> processDeviceAdded(std::string_view uevent, const std::string& path, bool hotplug) {
    // Devices the shutdown would no longer stop or release.
    if (g_additionsClosed) return std::nullopt;
    std::string devType = getUeventValue(uevent, "DEVTYPE").value_or("");
    if (devType.rfind("usb_device", 0) != 0) return std::nullopt;
    std::optional<std::string> nodePath = ueventDevicePath(uevent);
    if (!nodePath) {
        logError("Error determining the device path for %s. This device will be unavailable for sharing", path.c_str());
        return std::nullopt;
    }
    std::string productText = getUeventValue(uevent, "PRODUCT").value_or("");
    std::string type = getUeventValue(uevent, "TYPE").value_or("");
    bool hub = isHubType(type);

    if (hub) {
        if (getConfigString("ClaimPorts").value_or("") == "1") {
            if (hotplug) {
                std::optional<std::string> parent = findParentHub(path, nullptr);
                logDebug("Hub %s just plugged into claimed port for %s, this is not supported!", path.c_str(),
                         parent.value_or("").c_str());
            } else {
                claimAllPorts(uevent, path);
            }
            return std::nullopt;
        }
        if (claimConfiguredPorts(uevent, path)) return std::nullopt;
    }

    std::string serial = readSerial(path);
    std::string sysfsDir = resolvedSysfsDir(path);
    if (sharingRefused(sysfsDir, type, productText, serial)) {
        if (hotplug && !autoAttachToKernel()) handToKernel(path, productText);
        return std::nullopt;
    }
    if (hub && hotplug && !autoAttachToKernel()) handToKernel(path, productText);

    std::uint32_t parentAddress = 0;
    std::optional<std::string> parentNode = findParentHub(path, &parentAddress);
    if (!parentNode) return std::nullopt;

    bool nodeCreated = false;
    if (!pathExists(*nodePath)) {
        unsigned major = static_cast<unsigned>(decimalValue(getUeventValue(uevent, "MAJOR").value_or("")));
        unsigned minor = static_cast<unsigned>(decimalValue(getUeventValue(uevent, "MINOR").value_or("")));
        std::optional<std::string> made = createDeviceNode(*nodePath, major, minor, nodeCreated);
        if (!made) {
            logError("Error making device node at %s", nodePath->c_str());
            return std::nullopt;
        }
        nodePath = made;
    }

    NewDevice device;
    device.address = deviceAddressFromPath(path);
    device.path = path;
    device.productText = productText;
    device.serial = serial;
    device.nodePath = *nodePath;
    device.parentHubAddress = parentAddress;
    device.parentHubNodePath = parentNode;
    device.nodeCreated = nodeCreated;
    std::optional<ListedDevice> listed = createManagedDevice(device);
    // A node made for a device that could not be taken would stay behind for good.
    if (!listed && nodeCreated) removeCreatedNode(device.nodePath);
    return listed;
}

void enumerateUsbDevices() {
    const bool read = forEachUsbDeviceEntry([](const std::string& name, const std::string& path) {
        std::optional<ListedDevice> listed;
        {
            std::lock_guard<std::mutex> guard(deviceAdditionLock());
            if (g_additionsClosed) return false;
            if (isDeviceManaged(deviceAddressFromName(name))) return true;
            std::optional<std::string> uevent = readSysfsFile(path, "uevent", true);
            if (!uevent) {
                logError("Error loading uevent for enumeration");
                return true;
            }
            listed = processDeviceAdded(*uevent, path, false);
        }
        if (listed) announceListedDevice(*listed);
        return true;
    });
    if (!read) {
        int e = errno;
        logError("Failed to open /sys/bus/usb/devices, %d (%s)", e, strerror(e));
    }
}

}  // namespace tavlink
