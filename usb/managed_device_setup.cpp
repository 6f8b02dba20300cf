/*
 * Builds a ManagedDevice record for a device the sharing policy accepted, lists it, and later
 * announces it. Setup runs in a fixed order: descriptors, speed, the usbfs node and the optional
 * parent hub node, product and manufacturer texts, hub details, then the identifiers. Any failure
 * before listing returns none, and the unique_ptr drops the partly built record. After listing,
 * createManagedDevice hands back a ListedDevice snapshot. The caller later passes that snapshot to
 * announceListedDevice, which runs the enumeration hook and tells clients about the device only if
 * that same record is still listed.
 */
#include "usb/managed_device_setup.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/event_hooks.h"
#include "runtime/logger.h"
#include "usb/container_id.h"
#include "usb/device_engine.h"
#include "usb/device_events.h"
#include "usb/device_nodes.h"
#include "usb/enumeration.h"
#include "usb/managed_device.h"
#include "usb/managed_device_list.h"
#include "usb/nickname_lookup.h"
#include "usb/sharing_policy.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

// The sysfs speed attribute is a short Mb/s figure such as "480" or "5000", so 7 bytes hold it.
constexpr std::size_t kSpeedMax = 7;
constexpr std::size_t kProductFileMax = 127;

// Cuts at the first newline or NUL, whichever comes first; "480\n" becomes "480", and text with
// neither is kept whole.
std::string upToNewline(std::string text) {
    std::size_t cut = text.find_first_of(std::string_view("\n\0", 2));
    if (cut != std::string::npos) text.resize(cut);
    return text;
}

std::string limited(std::string text, std::size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

// Formats only the low 16 bits as four or more hex digits: 0x46d gives "0x046d", and -1 gives
// "0xffff".
std::string hexId(long value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04x", static_cast<unsigned>(value) & 0xffffu);
    return text;
}

// Enum values outside the four cases fall through to "Super", matching speedFromText, which maps
// any unknown text to 3.
const char* speedName(DeviceSpeed speed) {
    switch (speed) {
        case DeviceSpeed::Low:
            return "Low";
        case DeviceSpeed::Full:
            return "Full";
        case DeviceSpeed::High:
            return "High";
        case DeviceSpeed::Super:
            return "Super";
    }
    return "Super";
}

// realpath allocates the result with malloc, so it is copied into a std::string and freed; a path
// that cannot be resolved yields none.
std::optional<std::string> resolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

// What the hook and the announcement need, copied while the creator still
// holds deviceAdditionLock.
ListedDevice listedDeviceOf(const ManagedDevice& device) {
    ListedDevice listed;
    listed.record = &device;
    listed.address = device.address;
    listed.idVendor = device.idVendor;
    listed.idProduct = device.idProduct;
    listed.sysfsPath = device.sysfsPath;
    // Copies the whole kDescriptorsSize buffer rather than descriptorsLength bytes, so the hook
    // always receives a fixed-size block.
    listed.descriptors.assign(device.descriptors.get(), device.descriptors.get() + ManagedDevice::kDescriptorsSize);
    listed.serial = device.serial;
    listed.product = device.product;
    return listed;
}

}  // namespace

// Until listManagedDevice runs, no other thread can see the record, so every early return leaves
// nothing behind except log lines.
std::optional<ListedDevice> createManagedDevice(const NewDevice& in) {
    const std::string base = sysfsFullPath(in.path);
    auto device = std::make_unique<ManagedDevice>();

    std::string file = limited(base + "/descriptors", ManagedDevice::kPathMax);
    std::string descriptors;
    // The read is capped at kDescriptorsSize, which is what lets the memcpy below fit into the
    // descriptors buffer.
    switch (readWholeFile(file, descriptors, ManagedDevice::kDescriptorsSize)) {
        case FileRead::OpenFailed: {
            // errno is saved before logging because the formatting and output inside logError may
            // change it.
            int e = errno;
            logError("Error %d opening device descriptors (%s), %s", e, file.c_str(), strerror(e));
            return std::nullopt;
        }
        // Empty means the file opened but gave no bytes; errno then holds the failing read's
        // error, or 0 when the file was simply at end of file.
        case FileRead::Empty: {
            int e = errno;
            logError("Error %d reading device descriptors (%s), %s", e, file.c_str(), strerror(e));
            return std::nullopt;
        }
        case FileRead::Ok:
            break;
    }
    std::memcpy(device->descriptors.get(), descriptors.data(), descriptors.size());
    device->descriptorsLength = descriptors.size();

    file = limited(base + "/speed", ManagedDevice::kPathMax);
    std::string speedText;
    switch (readWholeFile(file, speedText, kSpeedMax)) {
        case FileRead::OpenFailed: {
            int e = errno;
            logError("Error %d opening device speed %s, %s", e, file.c_str(), strerror(e));
            return std::nullopt;
        }
        case FileRead::Empty:
            logError("Error %d reading device speed at %s", errno, file.c_str());
            return std::nullopt;
        case FileRead::Ok:
            break;
    }
    // Trailing text is removed first so that an exact match works: "12\n" becomes "12", which
    // speedFromText maps to 1, then cast to DeviceSpeed.
    device->speed = static_cast<DeviceSpeed>(speedFromText(upToNewline(speedText)));

    // Without a read-write usbfs node the device cannot be served, so failure aborts; the parent
    // hub node below is optional and opened write-only.
    device->usbfs = openUsbfs(in.nodePath, O_RDWR);
    if (!device->usbfs) {
        int e = errno;
        logError("Error %d opening device (%s) file descriptor, %s", e, in.nodePath.c_str(), strerror(e));
        return std::nullopt;
    }
    if (in.parentHubNodePath) device->parentHub = openUsbfs(*in.parentHubNodePath, O_WRONLY);

    // Taken from the uevent PRODUCT text, e.g. "46d/c52b/1201" gives vendor 0x46d and product
    // 0xc52b; it is used only when the sysfs texts are missing.
    ProductIds fallback = productIdsOf(in.productText);

    file = limited(base + "/product", ManagedDevice::kPathMax);
    std::string productText;
    // Product file failures are only debug-logged, because readWholeFile has already cleared
    // productText, so the product name then falls back to the hex product id.
    switch (readWholeFile(file, productText, kProductFileMax)) {
        case FileRead::OpenFailed: {
            int e = errno;
            logDebug("Warning, could not open device product file %s, error %d (%s)", file.c_str(), e, strerror(e));
            break;
        }
        case FileRead::Empty: {
            int e = errno;
            logDebug("Warning, could not read read device product file %s, error %d (%s)", file.c_str(), e,
                     strerror(e));
            break;
        }
        case FileRead::Ok:
            productText = upToNewline(productText);
            break;
    }

    // Symlinks are resolved so that later attribute reads and the hook see the canonical
    // directory; if resolution fails, the joined path is used instead.
    device->sysfsPath = limited(resolvedPath(base).value_or(base), ManagedDevice::kPathMax);

    // Underscores in the first line become spaces; with no manufacturer attribute, the hex vendor
    // id from the PRODUCT text is used, e.g. "0x046d".
    if (std::optional<std::string> maker = readSysfsFile(device->sysfsPath, "manufacturer", false)) {
        std::string line = firstLine(*maker);
        for (char& c : line) {
            if (c == '_') c = ' ';
        }
        device->manufacturer = limited(line, ManagedDevice::kManufacturerMax);
    } else {
        device->manufacturer = hexId(fallback.vendorId);
    }
    device->product = productText.empty() ? hexId(fallback.productId)
                                          : limited(productText, ManagedDevice::kProductMax);
    // A path ending in "1-1.4" gives port 4, and one ending in "3-2" gives port 2.
    device->port = portFromPath(in.path);

    // Only hubs get a port count, which is the low 8 bits of maxchild. Only hubs whose bcdUsb is
    // above 0x0200 get their container ID read through their own usbfs node.
    if (device->isHub()) {
        if (std::optional<std::string> ports = readSysfsFile(device->sysfsPath, "maxchild", false)) {
            device->portCount = static_cast<std::uint8_t>(decimalValue(firstLine(*ports)));
        }
        if (device->bcdUsb() > 0x0200) readContainerId(usbfsDescriptorReader(device->usbfs), device->containerId);
    }
    // The parent's container ID is read only when the parent hub node opened above; otherwise
    // parentHubContainerId is left as the record's default.
    if (device->parentHub) readContainerId(usbfsDescriptorReader(device->parentHub), device->parentHubContainerId);

    // Bytes 8–9 and 10–11 of the standard USB device descriptor are idVendor and idProduct,
    // little-endian; bytes 0x6d,0x04 give 0x046d.
    const std::uint8_t* d = device->descriptors.get();
    device->idVendor = static_cast<std::uint16_t>(d[8] | d[9] << 8);
    device->idProduct = static_cast<std::uint16_t>(d[10] | d[11] << 8);
    device->serial = limited(in.serial, ManagedDevice::kSerialMax);
    device->parentHubAddress = in.parentHubAddress;
    device->address = in.address;
    device->state = DeviceState::Available;
    device->nodePath = in.nodePath;
    device->nodeCreated = in.nodeCreated;

    logInfo("Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(device->speed),
            device->idVendor, device->idProduct, device->manufacturer.c_str(), device->product.c_str(),
            device->address);

    // The engine takes over the usbfs descriptor and serves the record from
    // the moment it is listed: a client may list, bind and use the device
    // before its announcement has gone out.
    device->engine = makeDeviceEngine(*device);
    // The list takes ownership. The returned pointer stays valid here because the caller still
    // holds deviceAdditionLock.
    ManagedDevice* listed = listManagedDevice(std::move(device));
    // Thread start failures are only logged: the device stays listed, and a snapshot is still
    // returned.
    if (int rc = listed->engine->startOpThread(); rc != 0) {
        logError("Error %d starting the op thread of device %u, %s", rc, listed->address, strerror(rc));
    }
    if (int rc = listed->engine->startWorkers(); rc != 0) {
        logError("Error %d starting the URB workers of device %u, %s", rc, listed->address, strerror(rc));
    }
    return listedDeviceOf(*listed);
}

// Runs outside deviceAdditionLock and works only from the snapshot's copies. Of the original
// record it uses only the address, for the identity check below.
void announceListedDevice(const ListedDevice& device) {
    std::string nickname = lookupNickname(device.address, device.idVendor, device.idProduct, device.serial);
    HookPairs pairs = {{"$NICKNAME$", nickname}, {"$SERIAL$", device.serial}, {"$PRODUCT$", device.product}};
    runDeviceEventHook("onEnumeration", device.idVendor, device.idProduct, nullptr, &device.sysfsPath,
                       device.address, &device.descriptors, pairs);
    // The liveness check and deviceListed happen together under deviceAnnouncementLock, so no
    // other holder of that lock runs between them.
    std::lock_guard<std::mutex> order(deviceAnnouncementLock());
    bool stillListed = false;
    // Comparing record identity, not just the address, means that if the device was removed and a
    // new record later took the same address, the old snapshot is not announced.
    withManagedDevice(device.address, [&](ManagedDevice& record) { stillListed = &record == device.record; });
    if (!stillListed) return;
    // With no events sink installed, the device is listed but nothing is sent.
    if (DeviceEvents* events = deviceEvents()) events->deviceListed(device.address);
}

}  // namespace tavlink
