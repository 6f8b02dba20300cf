/*
 * Connects hot-plug events to the device layer: a monitor and a worker are built around one queue,
 * and the worker is given the process-wide DeviceHotplugActions. An addition is checked and
 * processed under the device addition lock and announced after that lock is let go. A removal or a
 * rescan acts only on a record whose stored sysfs path still matches the kernel's, and it acts
 * through the installed removal callback.
 */
#include "usb/device_hotplug.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "usb/device_events.h"
#include "usb/enumeration.h"
#include "usb/managed_device_list.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

std::string resolvedSysRoot() {
    const std::string& root = platform::roots().sys;
    // realpath returns a malloc'd buffer, which is freed below; when it fails, the configured root
    // is used unresolved.
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return root;
    std::string out(real);
    std::free(real);
    return out;
}

std::optional<std::string> managedSysfsPath(std::uint32_t address) {
    std::optional<std::string> path;
    withManagedDevice(address, [&](ManagedDevice& device) { path = device.sysfsPath; });
    return path;
}

// Returns once the layer above has unmanaged the device.
void reportRemoval(std::uint32_t address) {
    if (DeviceEvents* events = deviceEvents()) events->deviceGone(address);
}

bool sysfsDirectoryGone(const std::string& path) {
    struct stat st;
    // Only a missing entry counts as gone; any other stat failure, such as a permission error,
    // keeps the device.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

struct Hotplug {
    HotplugQueue queue;
    DeviceHotplugActions actions;
    std::unique_ptr<HotplugMonitor> monitor;
    std::unique_ptr<HotplugWorker> worker;
};

Hotplug& hotplug() {
    static Hotplug instance;
    return instance;
}

}  // namespace

DeviceHotplugActions::DeviceHotplugActions() : removeDevice_(reportRemoval) {}

bool isSysfsPathOf(const std::string& recordPath, const std::string& devicePath) {
    if (recordPath.empty() || devicePath.empty()) return false;
    if (recordPath == sysfsFullPath(devicePath)) return true;
    // The record holds the resolved directory, so the sys root may be resolved in it.
    std::string root = resolvedSysRoot();
    // The length check makes this an exact concatenation: with root "/r" and devicePath "/d",
    // "/r/d" matches (4 = 2 + 2), while "/r/x/d" starts and ends the same way but is 6 long.
    return recordPath.size() == root.size() + devicePath.size() && recordPath.starts_with(root) &&
           recordPath.ends_with(devicePath);
}

void DeviceHotplugActions::deviceAdded(const std::string& devicePath) {
    std::uint32_t address = deviceAddressFromPath(devicePath);
    std::optional<ListedDevice> listed;
    {
        // The managed check and the processing share one hold of the lock, so no other holder can
        // make the device managed between them.
        std::lock_guard<std::mutex> guard(deviceAdditionLock());
        // Enumeration may have found it first.
        if (isDeviceManaged(address)) return;
        std::optional<std::string> uevent = readSysfsFile(devicePath, "uevent", true);
        if (!uevent) return;
        listed = processDeviceAdded(*uevent, devicePath, true);
    }
    if (listed) announceListedDevice(*listed);
}

void DeviceHotplugActions::deviceRemoved(const std::string& devicePath) {
    std::uint32_t address = deviceAddressFromPath(devicePath);
    std::optional<std::string> recordPath = managedSysfsPath(address);
    // A record at the same address but with another sysfs path is left alone.
    if (!recordPath || !isSysfsPathOf(*recordPath, devicePath)) return;
    removeDevice_(address);
}

void DeviceHotplugActions::rescanDevices() {
    std::vector<std::pair<std::uint32_t, std::string>> managed;
    for (std::uint32_t address : managedDeviceAddresses()) {
        if (std::optional<std::string> path = managedSysfsPath(address)) managed.emplace_back(address, *path);
    }
    // Removals first, so a device that took a gone one's address is found below.
    for (const auto& [address, path] : managed) {
        if (!sysfsDirectoryGone(path)) continue;
        // The path is read again because the record may have been removed, or another device may
        // have taken the address, since the snapshot.
        if (std::optional<std::string> now = managedSysfsPath(address); now && *now == path) removeDevice_(address);
    }
    enumerateUsbDevices();
}

void startHotplugMonitor(bool udevMode) {
    Hotplug& h = hotplug();
    h.monitor = std::make_unique<HotplugMonitor>(h.queue, udevMode);
    h.monitor->start();
}

void startHotplugWorker() {
    Hotplug& h = hotplug();
    h.worker = std::make_unique<HotplugWorker>(h.queue, h.actions);
    h.worker->start();
}

void stopHotplugMonitor() {
    Hotplug& h = hotplug();
    if (h.monitor) h.monitor->stop();
    h.monitor.reset();
}

void stopHotplugWorker() {
    Hotplug& h = hotplug();
    if (h.worker) h.worker->stop();
    h.worker.reset();
    // The queue is cleared after the worker has stopped, so events it never handled are dropped
    // rather than left for a later worker.
    h.queue.clear();
}

}  // namespace tavlink
