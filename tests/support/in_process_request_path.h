#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/protocol_client.h"
#include "usb/device_engine.h"

namespace tavlink::test {

// What the request handlers run on, in-process: settings from the given
// config file, the client id map, the filled handler table, the DeviceManager
// and the URB workers, with small URB limits and a 3 s control time-out.
// False, with a test failure naming the step, when something did not start.
bool startRequestPath(const std::string& configPath);

// The engine of a simulated device behind `usbfs`, its op thread and workers started.
std::unique_ptr<DeviceEngine> startSimulatedEngine(std::uint32_t address, UsbfsHandle usbfs,
                                                   const char* sysfsPath);

// A client over a socketpair whose connection holds the device's binding
// (with that binding id, which the caller removes).
std::unique_ptr<ProtocolClient> connectHolder(std::uint32_t deviceAddress, std::uint16_t bindingId);

// Clients first, so no request reaches the engine as it goes; then the
// engine, the workers and the DeviceManager.
void stopRequestPath(std::unique_ptr<DeviceEngine>& engine);

}  // namespace tavlink::test
