#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/protocol_client.h"
#include "tests/support/simulated_usb_device.h"
#include "tests/support/temp_dir.h"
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

// A client over a socketpair whose connection (its id to *connectionId)
// holds the device's binding, with that binding id, which the caller removes.
std::unique_ptr<ProtocolClient> connectHolder(std::uint32_t deviceAddress, std::uint16_t bindingId,
                                              std::uint16_t* connectionId = nullptr);

// Clients first, so no request reaches the engine as it goes; then the
// engine, the workers and the DeviceManager.
void stopRequestPath(std::unique_ptr<DeviceEngine>& engine);

// The request path on its defaults (an empty config file in a directory of
// its own) and the engine of a simulated device that completes every URB as
// it is submitted; `wrap` may put a layer of the caller's between the two.
class CompletingRequestPath {
public:
    using Wrap = std::function<UsbfsHandle(UsbfsHandle)>;
    // False, with a test failure, when something did not start.
    bool start(std::uint32_t address, const char* sysfsPath, const Wrap& wrap = {});
    void stop() { stopRequestPath(engine); }

    std::shared_ptr<SimulatedUsbDevice> device;
    std::unique_ptr<DeviceEngine> engine;

private:
    TempDir dir_;
};

}  // namespace tavlink::test
