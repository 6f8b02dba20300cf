/*
 * Assembles the daemon's request path inside the test process and tears it down. startRequestPath
 * loads the config and brings up the handler table, the DeviceManager and the URB workers.
 * startSimulatedEngine puts a DeviceEngine over a simulated usbfs handle, and connectHolder binds
 * a socketpair client's connection to a device. CompletingRequestPath chains these over a device
 * that completes each submission, and stopRequestPath takes the pieces down, clients first.
 */
#include "tests/support/in_process_request_path.h"

#include <gtest/gtest.h>

#include <chrono>

#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "runtime/client_id_map.h"
#include "runtime/config_store.h"
#include "runtime/thread.h"
#include "tests/support/socketpair_connection.h"
#include "server/binding_list.h"
#include "server/device_manager.h"
#include "server/requests/request_table.h"
#include "usb/transfer_completion.h"
#include "usb/urb_limits.h"
#include "usb/zero_copy.h"

namespace tavlink::test {

bool startRequestPath(const std::string& configPath) {
    // On any failure the later steps are skipped; the steps that already started stay running.
    if (!configStore().loadConfig(configPath.c_str(), false)) {
        ADD_FAILURE() << "config " << configPath << " did not load";
        return false;
    }
    loadClientIdMap();
    fillHandlerTable();
    if (int rc = deviceManager().start(); rc != 0) {
        ADD_FAILURE() << "the DeviceManager did not start: " << rc;
        return false;
    }
    setUrbSizeLimits(kSmallUrbSize, kSmallIsoUrbSize);
    setControlTimeoutSeconds(3);
    if (int rc = startFailWorker(); rc != 0) {
        ADD_FAILURE() << "the URB workers did not start: " << rc;
        return false;
    }
    destroyZeroCopyPool();
    return true;
}

std::unique_ptr<DeviceEngine> startSimulatedEngine(std::uint32_t address, UsbfsHandle usbfs,
                                                   const char* sysfsPath) {
    DeviceIdentity identity;
    // The vendor and product ids are fixed; only the sysfs path comes from the caller.
    identity.vendorId = 0x1234;
    identity.productId = 0x5678;
    identity.sysfsPath = sysfsPath;
    auto engine = std::make_unique<DeviceEngine>(address, std::move(usbfs), identity);
    // The workers start only if the op thread did; on either failure the engine is freed as its
    // unique_ptr leaves scope.
    if (engine->startOpThread() != 0 || engine->startWorkers() != 0) {
        ADD_FAILURE() << "the engine of device " << address << " did not start";
        return nullptr;
    }
    return engine;
}

std::unique_ptr<ProtocolClient> connectHolder(std::uint32_t deviceAddress, std::uint16_t bindingId,
                                              std::uint16_t* connectionId) {
    std::uint16_t id = 0;
    auto client = connectOverSocketpair(0x7f000001, &id);
    if (connectionId) *connectionId = id;
    Binding binding;
    binding.id = bindingId;
    binding.connectionId = id;
    binding.deviceAddress = deviceAddress;
    addBinding(binding);
    return client;
}

bool CompletingRequestPath::start(std::uint32_t address, const char* sysfsPath, const Wrap& wrap) {
    writeFile(dir_.file("config.ini"), "");
    if (!startRequestPath(dir_.file("config.ini"))) return false;
    device = SimulatedUsbDevice::create();
    device->completeEverySubmission();
    engine = startSimulatedEngine(address, wrap ? wrap(device->open()) : device->open(), sysfsPath);
    return engine != nullptr;
}

void stopRequestPath(std::unique_ptr<DeviceEngine>& engine) {
    disconnectAllClients("test end");
    // A request completed on a thread of its own, a hub request or a change on its worker.
    waitForDetachedThreads(std::chrono::seconds(60));
    // The engine is freed only after clients are gone and detached threads have finished, so
    // nothing in flight still uses it, and before the URB workers and DeviceManager are stopped.
    engine.reset();
    stopUrbWorkers();
    deviceManager().stopDeviceManager();
    waitForConnectionWatchers();
}

}  // namespace tavlink::test
