/*
 * Runs device-manager jobs one at a time on a single thread. A poster pushes its job under the
 * post lock and blocks until the thread marks the job done. Stopping pushes the stop marker under
 * that same lock, so no job can land behind it. Only connection removal has an effect.
 */
#include "usb/device_manager.h"

#include <chrono>

#include "net/connection_manager.h"

namespace tavlink {

DeviceManager& deviceManager() {
    static DeviceManager manager;
    return manager;
}

int DeviceManager::start() {
    std::lock_guard<std::mutex> guard(postLock_);
    if (accepting_) return 0;
    int rc = thread_.start("", [this] { deviceManagerThread(); });
    // accepting_ stays false when the thread fails to start, so posts are refused and start can be
    // tried again.
    accepting_ = rc == 0;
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
        // The job lock is released around giveUp so the worker can mark the job done meanwhile.
        lock.unlock();
        bool stop = giveUp();
        lock.lock();
        // Giving up still returns true, and the job stays queued; only a refused post returns
        // false.
        if (stop && !job->done) return true;
    }
    return true;
}

void DeviceManager::stopDeviceManager() {
    {
        std::lock_guard<std::mutex> guard(postLock_);
        if (!accepting_) {
            thread_.join();
            return;
        }
        accepting_ = false;
        jobs_.pushStop();
    }
    thread_.join();
}

void DeviceManager::deviceManagerThread() {
    while (JobPtr job = jobs_.pop()) {
        runJob(*job);
        // done is set under the job's mutex, so a poster testing the predicate cannot miss the
        // notify.
        std::lock_guard<std::mutex> guard(job->mutex);
        job->done = true;
        job->condition.notify_one();
    }
}

void DeviceManager::runJob(DeviceManagerJob& job) {
    switch (job.type) {
        case kJobRemoveConnection:
            removeConnection(job.connectionId, job.reason);
            break;
        default:
            break;  // unknown, or not served yet: finished without effect
    }
}

bool disconnectClientSync(std::uint16_t connectionId, std::string_view reason) {
    auto job = std::make_shared<DeviceManagerJob>();
    job->type = kJobRemoveConnection;
    job->connectionId = connectionId;
    job->reason = std::string(reason);
    return deviceManager().postDeviceManagerJob(job);
}

void unbindConnectionDevices(std::uint16_t) {
    // Bindings arrive with the bind job; nothing is bound before.
}

}  // namespace tavlink
