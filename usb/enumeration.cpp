/*
 * Decides, for each USB device found in sysfs at start-up or reported by hot-plug, whether the
 * daemon takes it. A hub whose ports the configuration claims gets those ports claimed and is not
 * managed. A device the sharing policy refuses is left to, or handed to, the kernel's drivers.
 * Every other device gets a device node if it lacks one and becomes a managed device. The same
 * code also hands devices in the host change record back to the kernel at start-up and stop. All
 * additions share g_additionsClosed under deviceAdditionLock and one process-wide PassToKernel
 * handler.
 */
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
#include <utility>

#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/fd_io.h"
#include "runtime/host_change_record.h"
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

// Limit passed to readWholeFile for the maxchild file; a port count needs only a few digits.
constexpr std::size_t kPortCountLineMax = 15;

// Function-local static, so the handler exists on first use; it stays empty until setPassToKernel
// installs one.
PassToKernel& passToKernelHandler() {
    static PassToKernel handler;
    return handler;
}


// Only the exact text "1" turns it on; an unset setting falls back to the build profile's default,
// and a missing value counts as off.
bool autoAttachToKernel() {
    return getConfigString("AutoAttachToKernel", kBuildProfile.defaultAutoAttachToKernel).value_or("") == "1";
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The onPassToKernel hook runs first; when it reports kHookTookOver or kHookFailed, the installed
// handler is not called. With no handler installed, nothing more happens.
void handToKernel(const std::string& path, std::string_view productText) {
    ProductIds ids = productIdsOf(productText);
    int result = runDeviceEventHook("onPassToKernel", ids.vendorId, ids.productId, nullptr, &path, 0, nullptr, {});
    if (result == kHookTookOver || result == kHookFailed) return;
    if (const PassToKernel& handler = passToKernelHandler()) handler(deviceAddressFromPath(path), path);
}

// The device's directory with links resolved, as the sharing policy judges it.
std::string resolvedSysfsDir(const std::string& path) {
    // When realpath fails, the unresolved path is returned as it is.
    std::string sysfsDir = sysfsFullPath(path);
    if (char* real = ::realpath(sysfsDir.c_str(), nullptr)) {
        sysfsDir = real;
        std::free(real);
    }
    return sysfsDir;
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
    // For example, a path ending in 1-3 reads the maxchild file under 1-3's sysfs directory, whose
    // text "4\n" gives 4 ports.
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
    // errno is cleared so that an ERANGE left by strtol can be told apart from an older value.
    errno = 0;
    char* end = nullptr;
    long count = std::strtol(line.c_str(), &end, 10);
    // Rejects text with no digits, overflow, negative counts and counts above INT_MAX; EINVAL is
    // reported when strtol set no errno, as for "abc".
    if (end == line.c_str() || errno == ERANGE || count < 0 || count > INT_MAX) {
        int e = errno != 0 ? errno : EINVAL;
        logError("Error %d parsing num ports for hub %s, %s", e, path.c_str(), strerror(e));
        return 0;
    }
    return static_cast<unsigned>(count);
}

// A failed claim is only logged, so claimAllPorts still tries the remaining ports.
void claimPort(int fd, unsigned port) {
    if (claimHubPort(fd, port) != 0) {
        int e = errno;
        logWarning("Warning, error %d claiming port %d, %s", e, static_cast<int>(port), strerror(e));
    }
}

// An already claimed hub is skipped, so a second pass opens no second node. Ports are numbered
// from 1 to maxchild. The hub is recorded with its fd even when no count could be read, so later
// passes skip it.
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
    // The item list is built once only to decide, then built again for the claiming loop.
    std::uint32_t address = deviceAddressFromPath(path);
    if (claimPortItemsFor(address).empty()) return false;
    if (isHubClaimed(path)) return true;
    std::string node;
    UniqueFd fd = openHubForClaims(uevent, node);
    // A hub with configured claims stays unmanaged even when its node cannot be opened.
    if (!fd) return true;
    for (const std::string& item : claimPortItemsFor(address)) {
        // The port is the item's last character, so a single digit names it.
        unsigned port = static_cast<unsigned>(decimalValue(item.substr(item.size() - 1)));
        logInfo("Claiming port %u on hub %s", port, path.c_str());
        claimPort(fd.get(), port);
    }
    addClaimedHub({std::move(fd), path});
    return true;
}

// A uevent's TYPE (class/subclass/protocol) names a hub.
bool isHubType(std::string_view type) { return !type.empty() && type.front() == '9'; }

// Claims what the configuration claims of a hub; true when the hub is then not managed.
bool claimPortsOfHub(std::string_view uevent, const std::string& path, bool hotplug) {
    // ClaimPorts "1" claims every port of every hub; any other value falls back to the per-port
    // ClaimPort items. A hub hot-plugged under ClaimPorts is only logged, yet true still keeps it
    // unmanaged.
    if (getConfigString("ClaimPorts").value_or("") != "1") return claimConfiguredPorts(uevent, path);
    if (hotplug) {
        std::optional<std::string> parent = findParentHub(path, nullptr);
        logDebug("Hub %s just plugged into claimed port for %s, this is not supported!", path.c_str(),
                 parent.value_or("").c_str());
    } else {
        claimAllPorts(uevent, path);
    }
    return true;
}

// The hub a device name hangs off (1-3.1: 1-3, 1-1: usb1) and its port there.
std::pair<std::string, unsigned> parentHubAndPort(std::string_view name) {
    // The last dot separates the parent's name from the port; a name without a dot hangs off the
    // root hub named after its bus number.
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        return {std::string(name.substr(0, dot)), static_cast<unsigned>(decimalValue(name.substr(dot + 1)))};
    }
    std::size_t dash = name.find('-');
    return {"usb" + std::string(name.substr(0, dash)), static_cast<unsigned>(decimalValue(name.substr(dash + 1)))};
}

void logRecordedDevice(const RecordedDevice& device, const char* what) {
    logInfo("Device %u [%04x:%04x] %s", deviceAddressFromName(device.name), device.vendorId, device.productId, what);
}

// The configuration the device had before the daemon changed it, written back through sysfs.
void setRecordedConfiguration(const std::string& path, unsigned configuration) {
    // Configuration 0, which recordDeviceChange stores when the value could not be read, writes
    // nothing; neither does a value equal to the current one.
    std::optional<std::string> current = readSysfsFile(path, "bConfigurationValue", false);
    if (configuration == 0 || (current && decimalValue(firstLine(*current)) == static_cast<long>(configuration))) return;
    const std::string value = std::to_string(configuration);
    // The value is written as decimal text into the sysfs attribute; a failed open or a short
    // write is only logged.
    UniqueFd fd(::open((sysfsFullPath(path) + "/bConfigurationValue").c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || !writeAll(fd.get(), value.data(), value.size())) {
        int e = errno;
        logError("Error %d setting configuration %u of %s, %s", e, configuration, path.c_str(), strerror(e));
    }
}

void handBackRecordedDevice(const RecordedDevice& recorded, bool handBack) {
    // The device is looked up again by its recorded sysfs name.
    const std::string path = platform::sysPath("bus/usb/devices/" + recorded.name);
    std::optional<std::string> uevent = readSysfsFile(path, "uevent", false);
    const std::string productText = uevent ? getUeventValue(*uevent, "PRODUCT").value_or("") : "";
    const ProductIds ids = productIdsOf(productText);
    // Vendor, product and serial must all match, so a different device that now has that name is
    // never touched.
    if (!uevent || ids.vendorId != recorded.vendorId || ids.productId != recorded.productId ||
        readDeviceSerial(path) != recorded.serial) {
        logRecordedDevice(recorded, "is no longer there as the daemon changed it, nothing to hand back");
        return;
    }
    // A device behind a port this run has claimed keeps its claim and is not handed back.
    if (sitsOnClaimedPort(recorded.name)) {
        logRecordedDevice(recorded, "sits on a claimed port, not handing it back to the kernel");
        return;
    }
    if (!handBack) {
        logRecordedDevice(recorded, "is left without its drivers, as AutoAttachToKernel is 0");
        return;
    }
    // The recorded configuration goes back first, so the kernel's drivers bind to the
    // configuration the device had before.
    setRecordedConfiguration(path, recorded.configuration);
    logRecordedDevice(recorded, "was taken from the kernel by the daemon, handing it back");
    handToKernel(path, productText);
}

// Calls visit(name, path) for each device entry of /sys/bus/usb/devices, until
// it returns false; false when the directory cannot be read (errno says why).
bool forEachUsbDeviceEntry(const std::function<bool(const std::string&, const std::string&)>& visit) {
    // Stopping early because visit returned false still counts as a successful read.
    UniqueDir dir(::opendir(platform::sysPath("bus/usb/devices").c_str()));
    if (!dir) return false;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        // Entries such as "." and interface directories are filtered out by isUsbDeviceEntry.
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
// Set once shutdown begins; processDeviceAdded and enumerateUsbDevices both test it under the
// lock.
bool g_additionsClosed = false;  // under deviceAdditionLock
}  // namespace

// Taking the lock waits for a creation that currently holds it before the flag is set.
void closeDeviceAdditions() {
    std::lock_guard<std::mutex> guard(deviceAdditionLock());
    g_additionsClosed = true;
}

void resetDeviceAdditions() {
    std::lock_guard<std::mutex> guard(deviceAdditionLock());
    g_additionsClosed = false;
}

void setPassToKernel(PassToKernel handler) { passToKernelHandler() = std::move(handler); }

// Each usb_device whose TYPE names a hub goes through claimPortsOfHub as if it were enumerated, so
// ClaimPorts "1" claims all of its ports here.
void claimHubPortsBeforeHandBack() {
    forEachUsbDeviceEntry([](const std::string&, const std::string& path) {
        std::optional<std::string> uevent = readSysfsFile(path, "uevent", false);
        // Entries with no readable uevent, or whose DEVTYPE does not begin with usb_device, are
        // skipped without stopping the walk.
        if (!uevent || getUeventValue(*uevent, "DEVTYPE").value_or("").rfind("usb_device", 0) != 0) return true;
        if (isHubType(getUeventValue(*uevent, "TYPE").value_or(""))) claimPortsOfHub(*uevent, path, false);
        return true;
    });
}

// Example: "1-3.2" hangs off hub "1-3" at port 2. It is claimed only when that hub is in the
// claimed list, and then either every port is claimed (ClaimPorts "1") or a ClaimPort item for
// that hub ends in 2.
bool sitsOnClaimedPort(std::string_view name) {
    auto [hub, port] = parentHubAndPort(name);
    if (!isHubClaimed(platform::sysPath("bus/usb/devices/" + hub))) return false;
    if (getConfigString("ClaimPorts").value_or("") == "1") return true;
    for (const std::string& item : claimPortItemsFor(deviceAddressFromName(hub))) {
        if (decimalValue(item.substr(item.size() - 1)) == static_cast<long>(port)) return true;
    }
    return false;
}

// The setting is read once for all devices. Each device leaves the record whatever
// handBackRecordedDevice decided, so the record's device list ends empty.
void handBackRecordedDevices() {
    const bool handBack = autoAttachToKernel();
    for (const RecordedDevice& device : recordedHostChanges().devices) {
        handBackRecordedDevice(device, handBack);
        forgetDevice(device.name);
    }
}

// The record must be written before the device is changed, so that a later hand-back finds the
// configuration it had before.
void recordDeviceChange(const std::string& sysfsPath, std::uint16_t vendorId, std::uint16_t productId) {
    RecordedDevice device;
    device.name = std::string(lastPathComponent(sysfsPath));
    device.vendorId = vendorId;
    device.productId = productId;
    std::optional<std::string> configuration = readSysfsFile(sysfsPath, "bConfigurationValue", false);
    // Only the low byte of the value is kept. For example, "1\n" gives 1, and an unreadable file
    // gives 0, which means nothing is set back later.
    device.configuration = configuration ? static_cast<unsigned>(decimalValue(firstLine(*configuration)) & 0xff) : 0;
    device.serial = readDeviceSerial(sysfsPath);
    noteDevice(std::move(device));
}

// Returns nothing once additions are closed, for any device that is not a usb_device, and whenever
// the device is not taken. The order matters: claimed hubs leave before the sharing policy sees
// them, and the parent hub must be known before a node is made.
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

    // A hub whose ports are claimed is never managed, whatever the sharing policy would say.
    if (hub && claimPortsOfHub(uevent, path, hotplug)) return std::nullopt;

    std::string serial = readDeviceSerial(path);
    std::string sysfsDir = resolvedSysfsDir(path);
    // When sharing is refused, a hot-plugged device is handed to the kernel's drivers explicitly
    // while AutoAttachToKernel is off; at enumeration it is left as it is.
    if (sharingRefused(sysfsDir, type, productText, serial)) {
        if (hotplug && !autoAttachToKernel()) handToKernel(path, productText);
        return std::nullopt;
    }
    // A hot-plugged hub that will be shared is still handed to the kernel's drivers when
    // auto-attach is off.
    if (hub && hotplug && !autoAttachToKernel()) handToKernel(path, productText);

    std::uint32_t parentAddress = 0;
    std::optional<std::string> parentNode = findParentHub(path, &parentAddress);
    // A device whose parent hub cannot be found is dropped without a log line here.
    if (!parentNode) return std::nullopt;

    bool nodeCreated = false;
    // The node is made from the uevent's MAJOR and MINOR; nodeCreated tells whether this call made
    // it, so a failed creation below can remove it again.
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
    // nodeCreated travels with the device, so the managed record knows whether the node is its
    // own.
    std::optional<ListedDevice> listed = createManagedDevice(device);
    // A node made for a device that could not be taken would stay behind for good.
    if (!listed && nodeCreated) removeCreatedNode(device.nodePath);
    return listed;
}

// The lock is taken for one device at a time, and the announcement follows only after it is
// released. Devices already managed are skipped, so the walk can be repeated for a rescan.
void enumerateUsbDevices() {
    const bool read = forEachUsbDeviceEntry([](const std::string& name, const std::string& path) {
        std::optional<ListedDevice> listed;
        {
            std::lock_guard<std::mutex> guard(deviceAdditionLock());
            // Returning false ends the walk as soon as shutdown has closed additions.
            if (g_additionsClosed) return false;
            if (isDeviceManaged(deviceAddressFromName(name))) return true;
            // Unlike the other readers here, this one passes true as readSysfsFile's last
            // argument.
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
