#pragma once
// A sysfs/dev tree built in a directory from the captured kernel view in
// tests/fixtures/sysfs-qemu: sys/devices as captured, sys/bus/usb/devices with
// the relative links the kernel makes, each device's and interface's driver
// link as captured (into sys/bus/usb/drivers/NAME, which holds empty bind and
// unbind files), dev/bus/usb nodes as regular files (no USB here: opening one
// only has to succeed).
#include <string>
#include <vector>

#include "runtime/platform_paths.h"

namespace tavlink::test {

// While it lives, a usbfs open of a regular file (a fixture node) gets a
// simulated device of its own; anything else is opened for real.
class SimulatedNodes {
public:
    SimulatedNodes();
    ~SimulatedNodes();
    SimulatedNodes(const SimulatedNodes&) = delete;
    SimulatedNodes& operator=(const SimulatedNodes&) = delete;
};

// Empties the device list, shutting the devices' engines down side by side
// (each may wait up to a second for its reaper).
void clearDeviceList();

class UsbFixtureTree {
public:
    explicit UsbFixtureTree(std::string root);

    const std::string& root() const { return root_; }
    std::string sysDir() const { return root_ + "/sys"; }
    std::string devDir() const { return root_ + "/dev"; }
    std::string procDir() const { return root_ + "/proc"; }
    platform::Roots roots() const { return {sysDir(), procDir(), devDir()}; }

    // Resolved device directory of a sysfs name (1-3.1, usb1).
    std::string deviceDir(const std::string& name) const;
    void removeAttribute(const std::string& name, const std::string& attribute) const;
    void writeAttribute(const std::string& name, const std::string& attribute, const std::string& content) const;
    // An interface or device losing its driver (as usbfs claims leave it when
    // their holder dies), or getting one.
    void removeDriver(const std::string& name) const;
    void addDriver(const std::string& name, const std::string& driver) const;
    // Removes the device's directory and its link, as an unplug leaves sysfs.
    void removeDevice(const std::string& name) const;
    std::vector<std::string> entries() const;
    // The tree's device nodes as the daemon's -d directory names them (bus_usb_BBB_DDD), empty
    // regular files, so a daemon that bind-mounts the tree has a node for every device.
    void writeDaemonNodes(const std::string& directory) const;

private:
    std::string root_;
};

}  // namespace tavlink::test
