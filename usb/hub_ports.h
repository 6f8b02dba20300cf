#pragma once
// Hub port status, port power and hub class requests, sent with
// USBDEVFS_CONTROL to the hub's own node rather than through a device's op
// thread. Power switching outlives the device: the port a device hung on is
// remembered by its address, since a powered-off device leaves the device list.
// A USB 3 hub is two hubs sharing a Container ID; a power change goes to both.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/limits.h"
#include "usb/device_op.h"
#include "usb/managed_device.h"
#include "usb/usbfs_file.h"

namespace tavlink {

struct PoweredOffPort {
    std::uint32_t deviceAddress = 0;
    std::uint32_t parentHubAddress = 0;
    std::uint8_t port = 0;
};

// Asked on the hub worker right before a request reaches the hub: may it
// affect the device at that address (`addressed`: the one the request names)?
// The layer that knows who holds which device answers; empty: the server's
// own action, which may.
using DeviceReachCheck = std::function<bool(std::uint32_t address, bool addressed)>;

struct PortStatusRequest {
    std::uint32_t deviceAddress = 0;
    std::uint8_t* status = nullptr;  // receives the u16 port status, little-endian
    SimpleCallback callback;
    UserData userData;
    DeviceReachCheck mayReach;
};

struct PortPowerRequest {
    std::uint32_t deviceAddress = 0;
    bool on = false;
    SimpleCallback callback;
    UserData userData;
    DeviceReachCheck mayReach;
};

struct HubControlRequest {
    std::uint32_t deviceAddress = 0;  // the hub's
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    const std::uint8_t* outData = nullptr;
    std::uint8_t* inData = nullptr;
    SimpleCallback callback;
    UserData userData;
    DeviceReachCheck mayReach;
};

// Thread bodies: each calls its callback exactly once.
void hubPortStatusWorker(PortStatusRequest request);
void hubPortPowerWorker(PortPowerRequest request);
void hubControlWorker(HubControlRequest request);

// Hub workers running at once are bounded; past the bound (or when no thread
// can start, or once they are stopped) nothing starts and the caller answers
// the request itself.
enum class HubWorkerStart { Started, Busy, Stopped };
HubWorkerStart startHubWorker(std::function<void()> work);
int runningHubWorkers();
// Shutdown: no hub worker starts from now on; waits for the ones under way,
// at most `deadline`, so a hub that never answers cannot hold the shutdown.
// False when some are still running.
inline constexpr std::chrono::milliseconds kHubWorkerStopWait{5000};
bool stopHubWorkers(std::chrono::milliseconds deadline = kHubWorkerStopWait);
// Tests: hub workers may start again.
void allowHubWorkers();

// 0; -1 when the hub refused or is not managed; -19 when no port is known, or
// when mayReach refuses the device named or one on that port now (on either
// half of a USB 3 hub).
int switchHubPortPower(std::uint32_t deviceAddress, bool on, const DeviceReachCheck& mayReach = {});

// Hub control transfer with the EINTR retry: bytes transferred or -1.
int hubControlTransfer(UsbfsFile& hub, std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                       std::uint16_t wIndex, std::uint16_t wLength, void* data, unsigned timeoutMs);

struct HubDescriptorSummary {
    std::uint8_t portCount = 0;
    std::uint8_t powerSwitching = 0;  // wHubCharacteristics & 3
};
// The hub descriptor (SuperSpeed form from bcdUSB 3.0 on), read only within
// the bytes the hub returned.
std::optional<HubDescriptorSummary> readHubDescriptor(UsbfsFile& hub);

// The other half of a USB 3 hub: another hub node (never the hub itself, told
// apart by device number) with the same port count, power switching mode and
// Container ID, opened read-write. hubSysfsPath is the hub's own directory.
UsbfsHandle openCompanionHub(UsbfsFile& hub, const std::string& hubSysfsPath, const ContainerId& containerId);

// Start-up and stop: each port the host change record lists as powered off
// is powered on (on both halves of a USB 3 hub), with a log line, and leaves
// the record. The hub is found by its sysfs name.
void powerOnRecordedPorts();

// The powered-off-port list: one entry per device address ever switched.
std::vector<PoweredOffPort> poweredOffPorts();
// Shutdown (and tests): frees every entry.
void clearPoweredOffPorts();

// Usbfs claim of the port a managed device is plugged into, on its parent
// hub's node; logged, never answered.
void claimDevicePort(std::uint32_t deviceAddress);
void releaseDevicePort(std::uint32_t deviceAddress);

}  // namespace tavlink
