#pragma once
// Giving one shared device to one connection (DeviceManager job 2).
#include <cstdint>
#include <string>

namespace tavlink {

// Runs on the DeviceManager thread. Its effects are the bind result it sends,
// the Binding it records and the device info it broadcasts.
void bindDevice(std::uint16_t connectionId, std::uint32_t address);

// Answers a use-device request that is not carried out with BIND_ERROR, when
// the device is listed, free and no hub (the cases a bind would answer);
// false when it was dropped unanswered.
bool refuseBind(std::uint16_t connectionId, std::uint32_t address);

// Takes the device password the connection gave for the device (used up by
// this call); "" without one.
std::string takeDevicePassword(std::uint16_t connectionId, std::uint32_t address);

}  // namespace tavlink
