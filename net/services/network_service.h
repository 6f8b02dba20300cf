#pragma once
// One way in for clients: a listener, a reverse connector or the Farlink
// service. Main creates, initialises, starts, stops and destroys them alike.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/thread.h"
#include "runtime/wake_event.h"

namespace tavlink {

// Every listener's: a burst of connects waits in the kernel, not in retries.
inline constexpr int kListenBacklog = 128;

class NetworkService {
public:
    explicit NetworkService(std::string name) : name_(std::move(name)) {}
    virtual ~NetworkService() = default;
    NetworkService(const NetworkService&) = delete;
    NetworkService& operator=(const NetworkService&) = delete;

    virtual void createdHook() {}
    virtual void destroyHook() {}
    // Nonzero on success; a listener stores the TCP port it bound.
    virtual int init(int* boundPort) = 0;
    virtual void start() = 0;
    // byShutdown: 1 at shutdown, 0 when a client switches the service off.
    virtual void stop(bool byShutdown) = 0;
    // Releases what init prepared; called only after an init failed somewhere.
    virtual void cleanup() {}

    const std::string& name() const { return name_; }

protected:
    // The common start and stop: the thread looks at stopRequested() and,
    // where it waits in poll, also watches stopEventFd(), which becomes
    // readable when a stop is requested, so a stop never waits out the wait.
    template <typename Body>
    void startThread(Body&& body) {
        stopRequested_.store(false, std::memory_order_release);
        stopEvent_.drain();
        thread_.start("", std::forward<Body>(body));
    }
    void stopThread() {
        stopRequested_.store(true, std::memory_order_release);
        stopEvent_.signal();
        thread_.join();
        stopRequested_.store(false, std::memory_order_release);
    }
    bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    int stopEventFd() const { return stopEvent_.fd(); }
    // A listener out of descriptors stays readable: it pauses, but not past a stop.
    void pauseUnlessStopped(std::chrono::milliseconds pause) const {
        stopEvent_.waitFor(static_cast<int>(pause.count()));
    }

    Thread thread_;
    std::atomic<bool> stopRequested_{false};
    WakeEvent stopEvent_;

private:
    std::string name_;
};

}  // namespace tavlink
