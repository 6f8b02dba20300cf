#include "server/device_manager.h"

#include <chrono>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_owner.h"
#include "net/connection/send_batch.h"
#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "server/binding_list.h"
#include "server/device_announcements.h"
#include "server/device_bind.h"
#include "server/device_removal.h"
#include "server/device_unbind.h"
#include "server/message_builders.h"
#include "server/requests/reply_budget.h"
#include "usb/completion_batch.h"
#include "usb/device_events.h"
#include "usb/hub_ports.h"

namespace tavlink {
namespace {

// Returns once the DeviceManager has removed the device.
void postDeviceRemoval(std::uint32_t address) {
    auto job = std::make_shared<DeviceManagerJob>();
    job->type = kJobRemoveDevice;
    job->deviceAddress = address;
    deviceManager().postDeviceManagerJob(job);
}

class ManagerDeviceEvents final : public DeviceEvents {
public:
    // As it stands now: a client may have bound it since it was listed.
    void deviceListed(std::uint32_t address) override { sendDeviceInfo(address, nullptr); }
    void deviceGone(std::uint32_t address) override { postDeviceRemoval(address); }
};

class ManagerConnectionOwner final : public ConnectionOwner {
public:
    bool disconnectClient(const ConnectionRef& connection, std::string_view reason) override {
        return postConnectionRemoval(connection, reason);
    }
    void releaseConnectionDevices(std::uint16_t connectionId) override { unbindConnectionDevices(connectionId); }
    // A device request holds its reservation until its answer has been sent.
    bool answersPending(const ConnectionRef& connection) override { return reservedReplyBytesOf(connection) > 0; }
    bool holdsDevice(std::uint16_t connectionId) override { return bindingCountOf(connectionId) > 0; }
};

// The replies of the transfers one reap completed leave together.
class ReplySendBatch final : public CompletionBatch {
public:
    void begin() override { beginSendBatch(); }
    void lastFollows() override { sendBatchLastFollows(); }
    void end() override { endSendBatch(); }
};

void linkLowerLayers() {
    static ManagerDeviceEvents events;
    static ManagerConnectionOwner owner;
    static ReplySendBatch replies;
    setDeviceEvents(&events);
    setConnectionOwner(&owner);
    setCompletionBatch(&replies);
}

}  // namespace

DeviceManager& deviceManager() {
    static DeviceManager manager;
    return manager;
}

int DeviceManager::start() {
    std::lock_guard<std::mutex> guard(postLock_);
    if (accepting_) return 0;
    linkLowerLayers();
    if (int rc = unplugHooks_.start(); rc != 0) return rc;
    int rc = thread_.start("", [this] { deviceManagerThread(); });
    accepting_ = rc == 0;
    if (rc != 0) unplugHooks_.stop();
    return rc;
}

bool DeviceManager::accepting() const {
    std::lock_guard<std::mutex> guard(postLock_);
    return accepting_;
}

bool DeviceManager::postDeviceManagerJob(const JobPtr& job, const std::function<bool()>& giveUp) {
    {
        std::lock_guard<std::mutex> guard(postLock_);
        if (!accepting_) return false;
        jobs_.push(job);
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    if (!giveUp) {
        job->condition.wait(lock, [&] { return job->done; });
        return true;
    }
    while (!job->done) {
        if (job->condition.wait_for(lock, std::chrono::milliseconds(100), [&] { return job->done; })) break;
        lock.unlock();
        bool stop = giveUp();
        lock.lock();
        if (stop && !job->done) return true;
    }
    return true;
}

bool DeviceManager::stopJobThread() {
    {
        std::lock_guard<std::mutex> guard(postLock_);
        if (!accepting_) {
            thread_.join();
            unplugHooks_.stop();
            return false;
        }
        accepting_ = false;
        jobs_.pushStop();
    }
    thread_.join();
    // The hooks of the devices that left run before stopping goes on.
    unplugHooks_.stop();
    return true;
}

void DeviceManager::stopDeviceManager() {
    // The job thread ends first, so main is the only one left that unmanages.
    if (!stopJobThread()) return;
    unmanageAllDevices();
    if (bindingCount() != 0) logWarning("Warning, stopping DeviceManager while there are bound devices");
    clearPoweredOffPorts();
}

void DeviceManager::deviceManagerThread() {
    while (JobPtr job = jobs_.pop()) {
        busy_.store(true, std::memory_order_release);
        {
            // What a client's request makes the job log counts against its connection.
            LogSourceScope source(job->type == kJobRemoveConnection ? 0 : job->connectionId);
            runJob(*job);
        }
        busy_.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> guard(job->mutex);
        job->done = true;
        job->condition.notify_one();
    }
}

namespace {

// Removals run on the job thread too: a requester listed when its job starts
// stays listed until the job ends.
bool requesterListed(const DeviceManagerJob& job) {
    return job.connectionSerial == 0 || connectionListed(ConnectionRef{job.connectionId, job.connectionSerial});
}

}  // namespace

void DeviceManager::runJob(DeviceManagerJob& job) {
    switch (job.type) {
        case kJobRemoveDevice:
            unmanageDevice(job.deviceAddress, true);
            break;
        case kJobBindDevice:
            if (requesterListed(job)) bindDevice(job.connectionId, job.deviceAddress);
            break;
        case kJobReleaseDevice:
            if (requesterListed(job)) releaseOrTakeOverDevice(job.connectionId, job.deviceAddress);
            break;
        case kJobIgnoreDevice:
            ignoreDeviceJob(job);
            break;
        case kJobRemoveConnection:
            // The poster joins the threads and frees the record once this is done.
            beginConnectionRemoval(ConnectionRef{job.connectionId, job.connectionSerial}, job.reason);
            break;
        default:
            break;  // unknown: finished without effect
    }
}

void DeviceManager::ignoreDeviceJob(const DeviceManagerJob& job) {
    if (std::optional<std::string> command = getConfigString("OnDeviceIgnore")) {
        const std::string* serial = job.serial ? &*job.serial : nullptr;
        // The ignore outlives its connection, but a later one with its id is
        // neither shown to the hook nor told its verdict (no connection has id 0).
        const std::uint16_t requester = requesterListed(job) ? job.connectionId : 0;
        if (runOnDeviceIgnore(*command, requester, job.vendorId, job.productId, serial) == 0) return;
    }
    ignoreDevice(job.vendorId, job.productId, job.serial);
}

bool postConnectionRemoval(const ConnectionRef& connection, std::string_view reason) {
    auto job = std::make_shared<DeviceManagerJob>();
    job->type = kJobRemoveConnection;
    job->connectionId = connection.id;
    job->connectionSerial = connection.serial;
    job->reason = std::string(reason);
    return deviceManager().postDeviceManagerJob(job);
}

}  // namespace tavlink
