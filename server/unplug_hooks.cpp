/*
 * Runs device-unplug hook commands on one worker thread fed by a bounded queue, so a slow command
 * never holds up the caller. A producer blocks while the queue is full, and runs the hook itself
 * once the worker is stopped. The mutex guards both the queue and the running flag, and the single
 * condition variable wakes both the worker and the waiting producers.
 */
#include "server/unplug_hooks.h"

#include <cstring>
#include <utility>

#include "runtime/event_hooks.h"
#include "runtime/limits.h"
#include "runtime/logger.h"

namespace tavlink {
void runUnplugHookNow(const UnplugHook& hook) {
    runDeviceEventHook("onDeviceUnplug", hook.vendorId, hook.productId, nullptr, &hook.sysfsPath, hook.address,
                       &hook.descriptors, hook.pairs);
}

UnplugHookRunner& unplugHookRunner() {
    static UnplugHookRunner runner;
    return runner;
}

int UnplugHookRunner::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_) return 0;
    int rc = thread_.start("unplugHook", [this] { workerLoop(); });
    if (rc != 0) {
        logError("Error %d starting the unplug hook thread, %s", rc, strerror(rc));
        return rc;
    }
    // Set only once the thread exists, so a failed start leaves the runner stopped and able to try
    // again.
    running_ = true;
    return 0;
}

void UnplugHookRunner::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!running_) return;
        running_ = false;
    }
    changed_.notify_all();
    // The join happens outside the lock because the worker needs the mutex to drain the queue.
    thread_.join();
}

void UnplugHookRunner::runUnplugHook(UnplugHook hook) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Back-pressure: waits until there is room below kMaxQueuedUnplugHooks, or until the worker
    // has stopped.
    changed_.wait(lock, [this] { return !running_ || queue_.size() < kMaxQueuedUnplugHooks; });
    if (!running_) {
        lock.unlock();
        runUnplugHookNow(hook);
        return;
    }
    queue_.push_back(std::move(hook));
    changed_.notify_all();
}

void UnplugHookRunner::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !running_ || !queue_.empty(); });
        // Stopping still runs what was queued: each device that left gets its hook.
        if (queue_.empty()) return;
        UnplugHook hook = std::move(queue_.front());
        queue_.pop_front();
        // Frees a queue slot, so producers waiting for room are woken.
        changed_.notify_all();
        // The lock is released while the command runs, so new hooks can still be queued.
        lock.unlock();
        runUnplugHookNow(hook);
        lock.lock();
    }
}

}  // namespace tavlink
