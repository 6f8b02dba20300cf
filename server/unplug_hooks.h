#pragma once
// The unplug hook on a worker of its own: the commands run one after another,
// in the order the devices left, while the DeviceManager goes on with its jobs
// and the hot-plug worker that waits for a removal goes on with its events.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/hook_placeholders.h"
#include "runtime/limits.h"
#include "runtime/thread.h"

namespace tavlink {

// What the command needs, copied while the device was still listed.
struct UnplugHook {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string sysfsPath;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> descriptors;
    HookPairs pairs;
};

class UnplugHookRunner {
public:
    UnplugHookRunner() = default;
    ~UnplugHookRunner() { stop(); }
    UnplugHookRunner(const UnplugHookRunner&) = delete;
    UnplugHookRunner& operator=(const UnplugHookRunner&) = delete;

    // 0 or the thread error; starting twice is harmless.
    int start();
    // Runs the hooks already queued, then ends the worker.
    void stop();
    // Queues the hook; without a running worker it runs on the caller.
    void runUnplugHook(UnplugHook hook);

private:
    void workerLoop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<UnplugHook> queue_;  // under mutex_
    bool running_ = false;          // under mutex_: the worker takes hooks
    Thread thread_;
};

// On the calling thread.
void runUnplugHookNow(const UnplugHook& hook);

// The process's runner; the DeviceManager starts and stops it with its job thread.
UnplugHookRunner& unplugHookRunner();

}  // namespace tavlink
