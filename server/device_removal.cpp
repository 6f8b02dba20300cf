#include "server/device_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/fd_io.h"
#include "runtime/host_change_record.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/text_helpers.h"
#include "runtime/thread.h"
#include "runtime/unique_fd.h"
#include "server/binding_list.h"
#include "server/device_announcements.h"
#include "server/device_snapshot.h"
#include "server/device_unbind.h"
#include "server/message_builders.h"
#include "server/unplug_hooks.h"
#include "usb/device_engine.h"
#include "usb/device_nodes.h"
#include "usb/enumeration.h"
#include "usb/ignored_device_entries.h"
#include "usb/managed_device_list.h"
#include "usb/nickname_lookup.h"
#include "usb/sharing_policy.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

DeviceEngine* engineOf(std::uint32_t address) {
    DeviceEngine* engine = nullptr;
    withManagedDevice(address, [&](ManagedDevice& device) { engine = device.engine.get(); });
    // Only the unmanaging thread unlists records, so the engine outlives its use here.
    return engine;
}

// A device on its way out: what its last device info needs.
struct Unmanaging {
    DeviceSnapshot device;
};

// Unbinds it (the surprise unbind), marks it being removed, logs and runs the unplug hook.
std::optional<Unmanaging> beginUnmanage(std::uint32_t address, bool runUnplugHook) {
    std::optional<DeviceSnapshot> first = deviceSnapshot(address);
    if (!first) return std::nullopt;
    if (std::optional<Binding> binding = findBindingOfDevice(address)) unbindDevice(binding->id, false, false);
    setDeviceState(address, DeviceState::BeingRemoved);

    Unmanaging gone{*first};
    if (std::optional<DeviceSnapshot> now = deviceSnapshot(address)) {
        // Refreshed for what the unbind may have changed; the Container IDs stay as first copied.
        gone.device = std::move(*now);
        gone.device.info.containerId = first->info.containerId;
        gone.device.info.containerIdEnd = first->info.containerIdEnd;
        gone.device.info.parentHubContainerId = first->info.parentHubContainerId;
        gone.device.info.parentHubContainerIdEnd = first->info.parentHubContainerIdEnd;
    }
    const DeviceInfoFields& info = gone.device.info;
    logInfo("Unmanaging device %u [%04x:%04x]", address, info.vendorId, info.productId);
    std::optional<DeviceEventCommand> unplugCommand =
        runUnplugHook ? deviceEventCommand("onDeviceUnplug", info.vendorId, info.productId, nullptr) : std::nullopt;
    if (unplugCommand) {
        UnplugHook hook;
        hook.vendorId = info.vendorId;
        hook.productId = info.productId;
        hook.sysfsPath = gone.device.sysfsPath;
        hook.address = address;
        hook.descriptors = info.descriptors;
        std::string nickname = lookupNickname(address, info.vendorId, info.productId, info.serial);
        hook.pairs = {{"$NICKNAME$", nickname}, {"$SERIAL$", info.serial}, {"$PRODUCT$", info.product}};
        // What the server carries out itself acts on the record, which the removal frees soon.
        if (isServerHookCommand(unplugCommand->command)) {
            runUnplugHookNow(hook);
        } else {
            unplugHookRunner().runUnplugHook(std::move(hook));
        }
    }
    return gone;
}

// After the engine stopped: the node the server made goes, the record is
// freed and the clients hear that the device is gone.
void finishUnmanage(Unmanaging& gone) {
    DeviceInfoFields& info = gone.device.info;
    if (gone.device.nodeCreated) removeCreatedNode(gone.device.nodePath);
    std::lock_guard<std::mutex> order(deviceAnnouncementLock());
    std::unique_ptr<ManagedDevice> record;
    {
        std::lock_guard<std::mutex> additions(deviceAdditionLock());
        record = unlistManagedDevice(info.address);
    }
    record.reset();
    info.state = static_cast<std::uint8_t>(DeviceState::BeingRemoved);
    announceDeviceInfo(info);
}

// Waits for a creation under way: its creator still uses the record. A listed
// record is complete, and no addition makes another one for its address, so
// the hooks and joins that follow run without the lock.
bool managedOnceCreated(std::uint32_t address) {
    std::lock_guard<std::mutex> additions(deviceAdditionLock());
    return isDeviceManaged(address);
}

}  // namespace

void unmanageDevice(std::uint32_t address, bool runUnplugHook) {
    if (!managedOnceCreated(address)) return;
    std::optional<Unmanaging> gone = beginUnmanage(address, runUnplugHook);
    if (!gone) return;
    // Every queued op and open transfer is answered (-19 when it cannot finish) before the descriptor closes.
    if (DeviceEngine* engine = engineOf(address)) engine->shutdown();
    finishUnmanage(*gone);
}

void unmanageAllDevices() {
    for (std::vector<std::uint32_t> addresses = managedDeviceAddresses(); !addresses.empty();
         addresses = managedDeviceAddresses()) {
        std::vector<Unmanaging> leaving;
        for (std::uint32_t address : addresses) {
            if (!managedOnceCreated(address)) continue;
            if (std::optional<Unmanaging> gone = beginUnmanage(address, false)) leaving.push_back(std::move(*gone));
        }
        // Each engine may wait up to a second for its reaper: they stop side by side.
        std::vector<Thread> stoppers;
        for (const Unmanaging& gone : leaving) {
            DeviceEngine* engine = engineOf(gone.device.info.address);
            if (!engine) continue;
            Thread stopper;
            if (stopper.start("", [engine] { engine->shutdown(); }) != 0) {
                engine->shutdown();
                continue;
            }
            stoppers.push_back(std::move(stopper));
        }
        for (Thread& stopper : stoppers) stopper.join();
        for (Unmanaging& gone : leaving) finishUnmanage(gone);
    }
}

namespace {

std::optional<std::string> nonEmptySerial(const std::optional<std::string>& serial) {
    return serial && !serial->empty() ? serial : std::nullopt;
}

struct IgnoredDevicesEdit {
    std::optional<std::string> next;  // none: an entry covers the device already, or no room
    bool full = false;
};

IgnoredDevicesEdit editIgnoredDevices(std::uint16_t vendorId, std::uint16_t productId,
                                      const std::optional<std::string>& wanted) {
    std::string current = getConfigString("IgnoredDevices", kDefaultIgnoredDevices).value_or("");
    IgnoredDevicesEdit edit{ignoredDevicesAdding(current, vendorId, productId, wanted)};
    if (edit.next && countListEntries(current) >= kMaxIgnoredDevices) {
        logWarning("Not ignoring device %04x:%04x: IgnoredDevices already holds %zu entries", vendorId, productId,
                   kMaxIgnoredDevices);
        edit = {std::nullopt, true};
    }
    return edit;
}

}  // namespace

bool ignoredDevicesFull(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& serial) {
    return editIgnoredDevices(vendorId, productId, nonEmptySerial(serial)).full;
}

void ignoreDevice(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& serial) {
    std::optional<std::string> wanted = nonEmptySerial(serial);
    std::optional<std::string> next = editIgnoredDevices(vendorId, productId, wanted).next;
    if (!next) return;
    setConfigProperty("IgnoredDevices", *next);
    while (std::optional<std::uint32_t> address = findManagedDevice([&](const ManagedDevice& device) {
               return device.idVendor == vendorId && device.idProduct == productId &&
                      (!wanted || device.serial == *wanted);
           })) {
        unmanageDevice(*address, false);
    }
}

void passDeviceToKernel(std::uint32_t address, const std::string& sysfsPath) {
    EnginePin engine = pinEngine(address);
    if (engine) engine->releaseUsbfs();

    const std::string directory = sysfsFullPath(sysfsPath);
    const std::string name(lastPathComponent(sysfsPath));
    if (UniqueFd unbind(::open((directory + "/driver/unbind").c_str(), O_WRONLY | O_CLOEXEC)); unbind) {
        if (!writeAll(unbind.get(), name.data(), name.size())) {
            int e = errno;
            logError("Error %d writing \"%s\" to driver/unbind, %s", e, name.c_str(), strerror(e));
        }
    }
    UniqueFd probe(::open(platform::sysPath("bus/usb/drivers_probe").c_str(), O_WRONLY | O_CLOEXEC));
    if (!probe) {
        int e = errno;
        logError("Error %d opening drivers_probe, %s", e, strerror(e));
    } else if (!writeAll(probe.get(), name.data(), name.size())) {
        int e = errno;
        logError("Error %d writing \"%s\" to drivers_probe, %s", e, name.c_str(), strerror(e));
    }
    // Back with the kernel's drivers: nothing of it is left for a later start to undo.
    forgetDevice(name);

    if (!engine) return;
    std::string nodePath;
    withManagedDevice(address, [&](ManagedDevice& device) { nodePath = device.nodePath; });
    engine->adoptUsbfs(nodePath.empty() ? UsbfsHandle() : openUsbfs(nodePath, O_RDWR));
}

}  // namespace tavlink
