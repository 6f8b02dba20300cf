#pragma once
// The daemon's hot-plug: the monitor and the worker around one queue, with the
// device layer's answers to an addition, a removal and a rescan.
#include <cstdint>
#include <functional>
#include <string>

#include "usb/hotplug_monitor.h"

namespace tavlink {

class DeviceHotplugActions : public HotplugActions {
public:
    // Removes the managed device with that address and returns when done;
    // by default the device events the layer above installed.
    using RemoveDevice = std::function<void(std::uint32_t address)>;
    DeviceHotplugActions();
    explicit DeviceHotplugActions(RemoveDevice removeDevice) : removeDevice_(std::move(removeDevice)) {}

    // A device not yet managed goes through the sharing policy.
    void deviceAdded(const std::string& devicePath) override;
    // Only the record that lives at this sysfs path is removed: two sysfs
    // names can give one address.
    void deviceRemoved(const std::string& devicePath) override;
    // After lost messages: managed devices whose sysfs directory is gone are
    // removed, then every device present is considered as at start-up (a
    // refused one is not handed to the kernel).
    void rescanDevices() override;

private:
    RemoveDevice removeDevice_;
};

// True when the record's resolved sysfs directory is the kernel's device path.
bool isSysfsPathOf(const std::string& recordPath, const std::string& devicePath);

// Start and stop, in the order main drives them.
void startHotplugMonitor(bool udevMode);
void startHotplugWorker();
void stopHotplugMonitor();
// Events still queued are not handled.
void stopHotplugWorker();

}  // namespace tavlink
