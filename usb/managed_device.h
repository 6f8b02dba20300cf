#pragma once
// One shared USB device: what was read about it from sysfs, its usbfs
// descriptors and (through `engine`) its op, reaper and completion threads.
// The record belongs to the device list; other threads find it by address
// under the list's lock, copy out what they need and keep no pointer to it.
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "usb/usbfs_file.h"

namespace tavlink {

// The device's usbfs engine: op queue and "op%u" thread, in-flight URB list
// and "rt%u" reaper, completion queue and worker. Defined by the engine.
class DeviceEngine;

enum class DeviceState : std::uint8_t { BeingRemoved = 0, Available = 1, Bound = 3 };

enum class DeviceSpeed : std::uint8_t { Low = 0, Full = 1, High = 2, Super = 3 };

using ContainerId = std::array<std::uint8_t, 16>;

struct ManagedDevice {
    static constexpr std::size_t kDescriptorsSize = 65553;
    static constexpr std::size_t kManufacturerMax = 63;
    static constexpr std::size_t kProductMax = 63;
    static constexpr std::size_t kSerialMax = 127;
    static constexpr std::size_t kPathMax = 254;
    static constexpr std::uint8_t kUnknownConfiguration = 0xff;

    ManagedDevice();
    ~ManagedDevice();
    ManagedDevice(const ManagedDevice&) = delete;
    ManagedDevice& operator=(const ManagedDevice&) = delete;

    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::string manufacturer;  // at most 63 characters
    std::string product;       // at most 63 characters
    // The raw sysfs `descriptors` content (device descriptor, then the
    // configurations); bytes beyond what was read are zero. Always
    // kDescriptorsSize long; descriptorsLength says how much was read.
    std::unique_ptr<std::uint8_t[]> descriptors;
    std::size_t descriptorsLength = 0;
    std::string serial;  // at most 127 characters; "" when none
    DeviceState state = DeviceState::Available;
    DeviceSpeed speed = DeviceSpeed::Low;
    std::uint8_t port = 0;  // port on the parent hub
    std::uint32_t parentHubAddress = 0;
    ContainerId parentHubContainerId{};
    std::uint8_t parentHubContainerIdEnd = 0;
    ContainerId containerId{};  // hubs above USB 2.0 only
    std::uint8_t containerIdEnd = 0;
    std::uint8_t portCount = 0;  // hubs: sysfs maxchild
    std::uint32_t address = 0;   // the device list's key
    // Monotonic time the op thread last finished an operation; written by it.
    timespec lastOpTime{};
    std::string sysfsPath;  // resolved sysfs directory
    // Current configuration value, kUnknownConfiguration until known.
    std::atomic<std::uint8_t> configurationValue{kUnknownConfiguration};
    // Device node, read-write; handed to the engine when the engine is made
    // (use engine->usbfs() from then on).
    UsbfsHandle usbfs;
    UsbfsHandle parentHub;  // parent hub node, write-only; empty when none
    std::string nodePath;  // the device's usbfs node
    bool nodeCreated = false;  // the server made the node and removes it again
    // The usbfs descriptor can be memory-mapped; set at capture.
    std::atomic<bool> zeroCopyOk{false};

    // Set by the engine when it starts the device's threads; it joins them
    // and drains its queues before the record is freed.
    std::unique_ptr<DeviceEngine> engine;

    std::uint8_t deviceClass() const { return descriptors ? descriptors[4] : 0; }
    bool isHub() const { return deviceClass() == 9; }
    std::uint16_t bcdUsb() const {
        return descriptors ? static_cast<std::uint16_t>(descriptors[2] | descriptors[3] << 8) : 0;
    }
};

}  // namespace tavlink
