/*
 * Carries out hub port requests for managed devices: port status, port power switching and raw hub
 * class control transfers, each through usbfs control transfers on the hub's node. A USB 3 hub
 * appears as two hubs sharing a Container ID, so power changes are repeated on the companion half,
 * found by scanning sysfs. Requests that would change a port first check, through the caller's
 * reach check, that every device on that port may be touched. Ports switched off are remembered in
 * a process-wide list and in the host change record, so they can be powered on again later or at
 * the next start. Request workers run on detached threads capped at kMaxHubWorkers, and can be
 * refused and awaited at shutdown through two atomics.
 */
#include "usb/hub_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/host_change_record.h"
#include "runtime/limits.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/thread.h"
#include "runtime/unique_dir.h"
#include "usb/container_id.h"
#include "usb/device_engine.h"
#include "usb/managed_device_list.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

// Timeout for descriptor reads and port power and status requests; raw class requests from clients
// use kHubClassTimeoutMs.
constexpr unsigned kHubTimeoutMs = 2000;
constexpr unsigned kHubClassTimeoutMs = 500;
// Class request types addressed to a hub's port, host-to-device and device-to-hub.
constexpr std::uint8_t kPortClassOut = 0x23;
constexpr std::uint8_t kPortClassIn = 0xA3;
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint16_t kPortPower = 8;
constexpr std::uint8_t kRecipientMask = 0x1f;
constexpr std::uint8_t kRecipientOther = 0x03;  // a hub's port
constexpr std::size_t kUeventRead = 512;

// The mutex is never held while another lock is taken.
struct PoweredOffPortList {
    std::mutex lock;  // taken alone
    std::vector<PoweredOffPort> entries;
};

PoweredOffPortList& poweredOffPortList() {
    static PoweredOffPortList list;
    return list;
}

// Number of hub workers counted in and not yet finished.
std::atomic<int> g_hubWorkers{0};
// Once set, startHubWorker refuses new workers until allowHubWorkers clears it.
std::atomic<bool> g_hubWorkersStopped{false};

// The usbfs node the server holds for a managed device (a hub's own node).
UsbfsHandle usbfsOfRecord(const ManagedDevice& device) {
    // A device driven by an engine uses the engine's handle; otherwise the record's own.
    return device.engine ? device.engine->usbfs() : device.usbfs;
}

struct ManagedHub {
    UsbfsHandle usbfs;
    std::string sysfsPath;
};

// Copied out under withManagedDevice, so the handle stays usable after the look-up; a device
// without a usbfs handle gives none.
std::optional<ManagedHub> managedHub(std::uint32_t address) {
    std::optional<ManagedHub> hub;
    withManagedDevice(address, [&](ManagedDevice& device) {
        if (UsbfsHandle usbfs = usbfsOfRecord(device)) hub = ManagedHub{std::move(usbfs), device.sysfsPath};
    });
    return hub;
}

// Only host-to-device SET_FEATURE or CLEAR_FEATURE of port power counts.
bool isPortPowerChange(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue) {
    return bmRequestType == kPortClassOut && (bRequest == kClearFeature || bRequest == kSetFeature) &&
           wValue == kPortPower;
}

// The hub's Container ID: only a hub that has one can have another half.
std::optional<ContainerId> hubContainerId(const ManagedHub& hub) {
    ContainerId containerId{};
    if (!readContainerId(usbfsDescriptorReader(hub.usbfs), containerId)) return std::nullopt;
    return containerId;
}

// The same port request on the other half of a USB 3 hub; its result
// replaces the first. The companion's node is closed after use.
int repeatOnCompanion(const ManagedHub& hub, const ContainerId& containerId, int result, std::uint8_t bmRequestType,
                      std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex, unsigned timeoutMs) {
    // Without a companion, the first result is kept unchanged.
    UsbfsHandle companion = openCompanionHub(*hub.usbfs, hub.sysfsPath, containerId);
    if (!companion) return result;
    return hubControlTransfer(*companion, bmRequestType, bRequest, wValue, wIndex, 0, nullptr, timeoutMs);
}

// The managed devices on that port now: of the hub itself and, when it has a
// Container ID, of the other half too (its devices hang off a hub with the
// same Container ID).
std::vector<std::uint32_t> devicesOnPort(std::uint32_t hubAddress, std::uint8_t port,
                                         const std::optional<ContainerId>& containerId) {
    // Counts devices whose parent is this hub, or any hub with the same Container ID, at the same
    // port number.
    return managedDeviceList().withLock([&](auto& items) {
        std::vector<std::uint32_t> found;
        for (const auto& device : items) {
            if (device->port != port) continue;
            if (device->parentHubAddress == hubAddress ||
                (containerId && device->parentHubContainerId == *containerId)) {
                found.push_back(device->address);
            }
        }
        return found;
    });
}

// Whether a request that changes the port may go out: every device on it now
// but the one the request names (asked on its own) must be reachable.
bool portReachable(const DeviceReachCheck& mayReach, std::uint32_t named, std::uint32_t hubAddress,
                   std::uint8_t port, const std::optional<ContainerId>& containerId) {
    // With no reach check given, every request may go out.
    if (!mayReach) return true;
    for (std::uint32_t address : devicesOnPort(hubAddress, port, containerId)) {
        if (address != named && !mayReach(address, false)) return false;
    }
    return true;
}

bool namedReachable(const DeviceReachCheck& mayReach, std::uint32_t address) {
    return !mayReach || mayReach(address, true);
}

struct DeviceNumber {
    long major = -1;
    long minor = -1;
    bool operator==(const DeviceNumber&) const = default;
};

// Both values must be present and non-empty; a missing one gives none, which openCompanionHub
// treats as unusable.
std::optional<DeviceNumber> ueventDeviceNumber(std::string_view uevent) {
    std::optional<std::string> major = getUeventValue(uevent, "MAJOR");
    std::optional<std::string> minor = getUeventValue(uevent, "MINOR");
    if (!major || !minor || major->empty() || minor->empty()) return std::nullopt;
    return DeviceNumber{decimalValue(*major), decimalValue(*minor)};
}


// The speed selects one of three fixed status words; full speed and every other speed share the
// default.
std::uint16_t statusFromSpeed(DeviceSpeed speed) {
    switch (speed) {
        case DeviceSpeed::Low:
            return 0x0303;
        case DeviceSpeed::High:
            return 0x0503;
        default:
            return 0x0103;
    }
}

// Written low byte first; a null buffer is ignored.
void writeStatus(std::uint8_t* out, std::uint16_t status) {
    if (!out) return;
    out[0] = static_cast<std::uint8_t>(status);
    out[1] = static_cast<std::uint8_t>(status >> 8);
}

// The parent hub's node and the port, copied in one look-up: the shared
// handle cannot be closed (and its number reused) while a request uses it.
struct DevicePort {
    UsbfsHandle parentHub;
    std::uint8_t port = 0;
    DeviceSpeed speed = DeviceSpeed::High;
};

std::optional<DevicePort> devicePort(std::uint32_t deviceAddress) {
    std::optional<DevicePort> found;
    withManagedDevice(deviceAddress,
                      [&](ManagedDevice& device) { found = DevicePort{device.parentHub, device.port, device.speed}; });
    return found;
}

// A remembered port, or the record's own; none when neither knows one.
std::optional<PoweredOffPort> portToSwitch(std::uint32_t deviceAddress, int& result) {
    std::optional<PoweredOffPort> fromRecord;
    bool listedWithHub = false;
    withManagedDevice(deviceAddress, [&](ManagedDevice& device) {
        if (device.parentHubAddress == 0) return;
        listedWithHub = true;
        if (device.port != 0) fromRecord = PoweredOffPort{deviceAddress, device.parentHubAddress, device.port};
    });
    result = -19;
    PoweredOffPortList& list = poweredOffPortList();
    std::lock_guard<std::mutex> guard(list.lock);
    if (listedWithHub) {
        if (!fromRecord) return std::nullopt;
        bool known = false;
        for (const PoweredOffPort& entry : list.entries) known = known || entry.deviceAddress == deviceAddress;
        if (!known) list.entries.push_back(*fromRecord);
        return fromRecord;
    }
    for (const PoweredOffPort& entry : list.entries) {
        if (entry.deviceAddress != deviceAddress) continue;
        if (entry.parentHubAddress == 0 || entry.port == 0) return std::nullopt;
        return entry;
    }
    return std::nullopt;
}

}  // namespace

// Retries on EINTR. Returns -1 on failure, with errno from the ioctl, or the byte count the hub
// returned.
int hubControlTransfer(UsbfsFile& hub, std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                       std::uint16_t wIndex, std::uint16_t wLength, void* data, unsigned timeoutMs) {
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = bmRequestType;
    transfer.bRequest = bRequest;
    transfer.wValue = wValue;
    transfer.wIndex = wIndex;
    transfer.wLength = wLength;
    transfer.timeout = timeoutMs;
    transfer.data = data;
    int rc;
    do {
        rc = hub.ioctl(USBDEVFS_CONTROL, &transfer);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : rc;
}

std::optional<HubDescriptorSummary> readHubDescriptor(UsbfsFile& hub) {
    std::uint8_t device[18] = {};
    // The standard GET_DESCRIPTOR request for the 18-byte device descriptor, read only for its
    // bcdUSB.
    if (hubControlTransfer(hub, 0x80, 6, 0x0100, 0, sizeof(device), device, kHubTimeoutMs) != sizeof(device)) {
        return std::nullopt;
    }
    const std::uint16_t bcdUsb = static_cast<std::uint16_t>(device[2] | device[3] << 8);
    std::uint8_t descriptor[15] = {};
    // A hub at bcdUSB 3.0 or above is asked for the USB 3 hub descriptor type, any other hub for
    // the USB 2 one.
    int got = hubControlTransfer(hub, 0xA0, 6, bcdUsb >= 0x0300 ? 0x2A00 : 0x2900, 0, sizeof(descriptor), descriptor,
                                 kHubTimeoutMs);
    // bNbrPorts and wHubCharacteristics are bytes 2 to 4: a shorter answer holds neither.
    if (got < 5) return std::nullopt;
    // The port count and the low two bits of wHubCharacteristics, the two values companion
    // matching compares.
    return HubDescriptorSummary{descriptor[2], static_cast<std::uint8_t>(descriptor[3] & 3)};
}

// Returns the first other hub in sysfs with the same port count, the same power switching and the
// same Container ID; its own device number is excluded, so the hub never matches itself. Any
// failure along the way gives a null handle.
UsbfsHandle openCompanionHub(UsbfsFile& hub, const std::string& hubSysfsPath, const ContainerId& containerId) {
    std::optional<std::string> ownUevent = readSysfsFile(hubSysfsPath, "uevent", false);
    std::optional<DeviceNumber> own = ownUevent ? ueventDeviceNumber(*ownUevent) : std::nullopt;
    if (!own) return nullptr;
    std::optional<HubDescriptorSummary> shape = readHubDescriptor(hub);
    if (!shape) return nullptr;

    const std::string devices = platform::sysPath("bus/usb/devices");
    UniqueDir dir(::opendir(devices.c_str()));
    if (!dir) return nullptr;
    while (dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        std::optional<std::string> uevent = readSysfsFile(devices + "/" + entry->d_name, "uevent", false);
        if (!uevent) continue;
        // Only the first kUeventRead characters of each uevent are searched.
        uevent->resize(std::min(uevent->size(), kUeventRead));
        if (getUeventValue(*uevent, "DEVTYPE").value_or("") != "usb_device") continue;
        if (getUeventValue(*uevent, "TYPE").value_or("").rfind("9/", 0) != 0) continue;
        std::optional<DeviceNumber> number = ueventDeviceNumber(*uevent);
        std::optional<std::string> name = getUeventValue(*uevent, "DEVNAME");
        if (!number || *number == *own || !name || name->empty()) continue;
        UsbfsHandle candidate = openUsbfs(platform::devPath(*name), O_RDWR);
        if (!candidate) continue;
        std::optional<HubDescriptorSummary> other = readHubDescriptor(*candidate);
        if (!other || other->portCount != shape->portCount || other->powerSwitching != shape->powerSwitching) {
            continue;
        }
        ContainerId otherId{};
        if (readContainerId(usbfsDescriptorReader(candidate), otherId) && otherId == containerId) return candidate;
    }
    return nullptr;
}

int switchHubPortPower(std::uint32_t deviceAddress, bool on, const DeviceReachCheck& mayReach) {
    int result = -19;
    // Ports not known for this device return -19 without any transfer.
    std::optional<PoweredOffPort> port = portToSwitch(deviceAddress, result);
    if (!port) return result;
    std::optional<ManagedHub> hub = managedHub(port->parentHubAddress);
    // A hub that is no longer managed gives -1.
    if (!hub) {
        result = -1;
    } else {
        std::optional<ContainerId> containerId = hubContainerId(*hub);
        // A remembered port may hold another device by now, on either half of the hub.
        if (!namedReachable(mayReach, deviceAddress) ||
            !portReachable(mayReach, deviceAddress, port->parentHubAddress, port->port, containerId)) {
            result = -19;
        } else {
            const std::uint8_t request = on ? kSetFeature : kClearFeature;
            const RecordedPort recorded{std::string(lastPathComponent(hub->sysfsPath)), port->port};
            // Listed before it goes off: a crash leaves the next start the port to power on.
            if (!on) notePort(recorded);
            result = hubControlTransfer(*hub->usbfs, kPortClassOut, request, kPortPower, port->port, 0, nullptr,
                                        kHubTimeoutMs);
            if (containerId) {
                result = repeatOnCompanion(*hub, *containerId, result, kPortClassOut, request, kPortPower,
                                           port->port, kHubTimeoutMs);
            }
            if (on && result == 0) forgetPort(recorded);
        }
    }
    // Any non-zero result is logged, including -19 for an unknown device.
    if (result != 0) logInfo("switchHubPortPower failed %d", result);
    return result;
}

void hubPortStatusWorker(PortStatusRequest request) {
    std::optional<DevicePort> port = devicePort(request.deviceAddress);
    std::int32_t result = -19;
    std::uint16_t status = 0;
    // result stays -19 and the status 0 when the device is unknown or may not be reached.
    if (port && !namedReachable(request.mayReach, request.deviceAddress)) {
        // Another connection's device by now: nothing about it is told.
    } else if (port && port->parentHub) {
        std::uint8_t answer[4] = {};
        result = hubControlTransfer(*port->parentHub, kPortClassIn, kGetStatus, 0, port->port, sizeof(answer), answer,
                                    kHubTimeoutMs);
        // wPortStatus only when the hub returned both of its bytes.
        if (result >= 2) status = static_cast<std::uint16_t>(answer[0] | answer[1] << 8);
    } else if (port) {
        // No hub to ask: a plausible status from the speed (connected, enabled, powered).
        status = statusFromSpeed(port->speed);
    }
    writeStatus(request.status, status);
    if (request.callback) request.callback(result, std::move(request.userData));
}

// The result of switchHubPortPower goes straight to the callback.
void hubPortPowerWorker(PortPowerRequest request) {
    std::int32_t result = switchHubPortPower(request.deviceAddress, request.on, request.mayReach);
    if (request.callback) request.callback(result, std::move(request.userData));
}

void hubControlWorker(HubControlRequest request) {
    std::int32_t result = -19;
    if (std::optional<ManagedHub> hub = managedHub(request.deviceAddress)) {
        // Bit 7 of the request type marks device-to-host; only such requests read into inData.
        const bool in = request.bmRequestType & 0x80;
        const bool powerChange = !in && isPortPowerChange(request.bmRequestType, request.bRequest, request.wValue);
        // A change to a port reaches the device behind it; a power change, the one on the other half too.
        const bool portChange = !in && (request.bmRequestType & kRecipientMask) == kRecipientOther;
        std::optional<ContainerId> containerId = powerChange ? hubContainerId(*hub) : std::nullopt;
        // Here the hub itself is the named device, and its address also serves as the hub address,
        // so every device on the port must be reachable. The port is the low byte of wIndex.
        const bool reachable =
            namedReachable(request.mayReach, request.deviceAddress) &&
            (!portChange || portReachable(request.mayReach, request.deviceAddress, request.deviceAddress,
                                          static_cast<std::uint8_t>(request.wIndex & 0xff), containerId));
        if (reachable) {
            void* data = in ? static_cast<void*>(request.inData) : const_cast<std::uint8_t*>(request.outData);
            result = hubControlTransfer(*hub->usbfs, request.bmRequestType, request.bRequest, request.wValue,
                                        request.wIndex, request.wLength, data, kHubClassTimeoutMs);
            // The companion half is tried only for power changes, since only they fetch a
            // Container ID.
            if (containerId) {
                result = repeatOnCompanion(*hub, *containerId, result, request.bmRequestType, request.bRequest,
                                           request.wValue, request.wIndex, kHubClassTimeoutMs);
            }
        }
    }
    if (request.callback) request.callback(result, std::move(request.userData));
}

// The compare-exchange loop raises the count only while it is below kMaxHubWorkers and no stop is
// set. Each worker lowers the count when its work returns. A thread that cannot be started gives
// back its count and reports Busy.
HubWorkerStart startHubWorker(std::function<void()> work) {
    int running = g_hubWorkers.load();
    do {
        if (g_hubWorkersStopped.load()) return HubWorkerStart::Stopped;
        if (running >= kMaxHubWorkers) return HubWorkerStart::Busy;
    } while (!g_hubWorkers.compare_exchange_weak(running, running + 1));
    // Counted first (sequentially consistent, as the stop's flag and count):
    // a stop that begins now waits for this one, or it is not started.
    if (g_hubWorkersStopped.load()) {
        g_hubWorkers.fetch_sub(1, std::memory_order_acq_rel);
        return HubWorkerStart::Stopped;
    }
    auto body = [work = std::move(work)] {
        work();
        g_hubWorkers.fetch_sub(1, std::memory_order_acq_rel);
    };
    if (Thread::detach("hub", std::move(body)) != 0) {
        g_hubWorkers.fetch_sub(1, std::memory_order_acq_rel);
        return HubWorkerStart::Busy;
    }
    return HubWorkerStart::Started;
}

int runningHubWorkers() { return g_hubWorkers.load(std::memory_order_acquire); }

// Sets the flag and then polls the count every 10 ms. Returns false when workers are still running
// at the deadline; they are not waited for past it.
bool stopHubWorkers(std::chrono::milliseconds deadline) {
    g_hubWorkersStopped.store(true);
    // Polled on a plain atomic, which exit leaves alone, rather than a
    // condition a worker outliving the wait could signal after exit tore it down.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (g_hubWorkers.load() > 0) {
        if (std::chrono::steady_clock::now() >= end) {
            logWarning("Warning, %d hub requests still in progress at shutdown", runningHubWorkers());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void allowHubWorkers() { g_hubWorkersStopped.store(false, std::memory_order_release); }

// Each port in the host change record gets SET_FEATURE port power on its hub, and on the companion
// half when one matches; the companion's result is not checked. Every entry leaves the record
// whether or not it worked.
void powerOnRecordedPorts() {
    for (const RecordedPort& recorded : recordedHostChanges().ports) {
        const std::string hubPath = platform::sysPath("bus/usb/devices/" + recorded.hub);
        std::optional<std::string> uevent = readSysfsFile(hubPath, "uevent", false);
        std::optional<std::string> node = uevent ? ueventDevicePath(*uevent) : std::nullopt;
        // The hub's node comes from its uevent; a missing uevent or node leaves result at -1.
        UsbfsHandle hub = node ? openUsbfs(*node, O_RDWR) : nullptr;
        int result = -1;
        if (hub) {
            const auto number = static_cast<std::uint16_t>(recorded.port);
            result = hubControlTransfer(*hub, kPortClassOut, kSetFeature, kPortPower, number, 0, nullptr, kHubTimeoutMs);
            ContainerId containerId{};
            if (readContainerId(usbfsDescriptorReader(hub), containerId)) {
                if (UsbfsHandle companion = openCompanionHub(*hub, hubPath, containerId)) {
                    hubControlTransfer(*companion, kPortClassOut, kSetFeature, kPortPower, number, 0, nullptr,
                                       kHubTimeoutMs);
                }
            }
        }
        if (result == 0) {
            logInfo("Powered port %u of hub %s on again", recorded.port, recorded.hub.c_str());
        } else {
            logWarning("Warning, port %u of hub %s, powered off by the daemon, could not be powered on",
                       recorded.port, recorded.hub.c_str());
        }
        forgetPort(recorded);
    }
}

// A copy, taken under the lock.
std::vector<PoweredOffPort> poweredOffPorts() {
    PoweredOffPortList& list = poweredOffPortList();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.entries;
}

void clearPoweredOffPorts() {
    PoweredOffPortList& list = poweredOffPortList();
    std::lock_guard<std::mutex> guard(list.lock);
    list.entries.clear();
}

namespace {

struct ClaimWords {
    const char* ing;
    const char* done;
};

// An unknown device is logged as ENODEV. A device without a parent hub handle is skipped silently.
// The ioctl is retried on EINTR.
void changePortClaim(std::uint32_t deviceAddress, unsigned long ioctlRequest, ClaimWords verb) {
    std::optional<DevicePort> port = devicePort(deviceAddress);
    if (!port) {
        logWarning("Warning, error %d dynamically %s port for device %u, %s", ENODEV, verb.ing, deviceAddress,
                   strerror(ENODEV));
        return;
    }
    if (!port->parentHub) return;
    unsigned int number = port->port;
    int rc;
    do {
        rc = port->parentHub->ioctl(ioctlRequest, &number);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        logInfo("Dynamically %s port %d for device %u", verb.done, port->port, deviceAddress);
    } else {
        int e = errno;
        logWarning("Warning, error %d dynamically %s port %d for device %u, %s", e, verb.ing, port->port,
                   deviceAddress, strerror(e));
    }
}

}  // namespace

// Claims the device's port on its parent hub through usbfs, or logs why it could not.
void claimDevicePort(std::uint32_t deviceAddress) { 
    changePortClaim(deviceAddress, USBDEVFS_CLAIM_PORT, {"CLAIMing", "CLAIMed"});
}

// Gives the port claim back through the same path.
void releaseDevicePort(std::uint32_t deviceAddress) {
    changePortClaim(deviceAddress, USBDEVFS_RELEASE_PORT, {"RELEASEing", "RELEASEd"});
}

}  // namespace tavlink
