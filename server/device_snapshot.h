#pragma once
// What the DeviceManager's jobs copy out of a listed device record.
#include <cstdint>
#include <optional>
#include <string>

#include "server/message_builders.h"
#include "usb/managed_device.h"

namespace tavlink {

struct DeviceSnapshot {
    DeviceInfoFields info;  // state as the record has it
    std::string sysfsPath;
    DeviceSpeed speed = DeviceSpeed::High;
    std::string nodePath;
    bool nodeCreated = false;
};

std::optional<DeviceSnapshot> deviceSnapshot(std::uint32_t address);
void setDeviceState(std::uint32_t address, DeviceState state);
// High speed when the device is no longer listed.
std::uint8_t deviceSpeedOr2(std::uint32_t address);

}  // namespace tavlink
