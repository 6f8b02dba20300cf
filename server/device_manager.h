#pragma once
// The one place where the ownership of shared devices changes: a job thread
// that carries out DeviceManagerJobs one at a time, in the order they were
// posted. Every job is synchronous for its poster.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection/connection_ref.h"
#include "runtime/blocking_queue.h"
#include "runtime/thread.h"
#include "server/unplug_hooks.h"
#include "usb/managed_device.h"
#include "usb/managed_device_list.h"

namespace tavlink {

enum DeviceManagerJobType : std::uint32_t {
    kJobRemoveDevice = 0,
    kJobBindDevice = 2,
    kJobReleaseDevice = 3,  // stop-using: release, or take over by another client
    kJobIgnoreDevice = 4,
    kJobRemoveConnection = 5,
};

struct DeviceManagerJob {
    std::uint32_t type = 0;
    std::uint16_t connectionId = 0;
    // Set: a bind or release that a later connection with the same id must never get.
    std::uint64_t connectionSerial = 0;
    std::uint32_t deviceAddress = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::string> serial;  // the job's own copy
    std::string reason;

    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;  // under mutex
};

using JobPtr = std::shared_ptr<DeviceManagerJob>;

class DeviceManager {
public:
    DeviceManager() = default;
    // Only ends the job thread: at exit the device list may already be gone.
    ~DeviceManager() { stopJobThread(); }
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Start-up: the lists exist; starts the job thread and hands the USB and
    // connection layers the ways to tell it of a device or a connection that
    // goes. 0 or the thread error.
    int start();
    // Queues the job and waits until it is done. Refused (false, nothing
    // queued) once stopping began or before start. With giveUp, the poster
    // stops waiting when it returns true (checked every 100 ms); the shared
    // job stays valid for the thread.
    bool postDeviceManagerJob(const JobPtr& job, const std::function<bool()>& giveUp = {});
    // Refuses every later job, ends the job thread after the jobs already
    // queued and joins it; then unmanages every device left (no unplug hook).
    void stopDeviceManager();
    bool accepting() const;
    // Jobs waiting behind the one being carried out, and whether one is.
    std::size_t queuedJobCount() const { return jobs_.size(); }
    bool busy() const { return busy_.load(std::memory_order_acquire); }

    // The binding and powered-off-port lists join these records by address.
    DeviceList& deviceList() { return devices_; }

private:
    void deviceManagerThread();
    // False when it was not running.
    bool stopJobThread();
    void runJob(DeviceManagerJob& job);
    void ignoreDeviceJob(const DeviceManagerJob& job);

    // Made before the manager, so they outlive it at exit.
    DeviceList& devices_ = managedDeviceList();
    UnplugHookRunner& unplugHooks_ = unplugHookRunner();
    mutable std::mutex postLock_;
    bool accepting_ = false;  // under postLock_
    BlockingQueue<JobPtr> jobs_;
    std::atomic<bool> busy_{false};
    Thread thread_;
};

DeviceManager& deviceManager();

// Job type 5: returns once the connection is removed; false when refused.
bool postConnectionRemoval(const ConnectionRef& connection, std::string_view reason);

// Removal step: unbind every device the connection holds.
void unbindConnectionDevices(std::uint16_t connectionId);

}  // namespace tavlink
