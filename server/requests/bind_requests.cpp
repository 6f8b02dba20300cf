/*
 * Queues use-device and stop-using requests and carries them out one at a time on a single
 * bindUnbind thread, and stores device passwords on the connection that sends them. A handler
 * turns a request into a BindQueueEntry and pushes it into the BindQueue owned by the processing()
 * singleton. When the queue is full, a release of a device the sender holds may still get in
 * through pushRelease; otherwise the bind is refused or the request is logged and dropped. The
 * thread pops entries in arrival order and posts each one as a DeviceManager job.
 * startBindUnbindProcessing restarts the queue and then starts the thread;
 * stopBindUnbindProcessing stops the queue, which clears it, and joins the thread.
 */
#include "server/requests/bind_requests.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "runtime/blocking_queue.h"
#include "runtime/limits.h"
#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "runtime/thread.h"
#include "server/binding_list.h"
#include "server/client_authorization.h"
#include "server/device_bind.h"
#include "server/device_manager.h"
#include "server/device_snapshot.h"

namespace tavlink {
namespace {

// The use-device and stop-using requests waiting for the one thread that
// carries them out: bounded per connection and in all, since each costs the
// time of a DeviceManager job; the shutdown's stop goes before all of them.
class BindQueue {
public:
    // Queued: the entry was taken. Full: a per-connection or total bound, or a duplicate release,
    // turned it away. Stopped: the queue is shut.
    enum class Admission { Queued, Full, Stopped };

    Admission push(const BindQueueEntry& entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return Admission::Stopped;
        // Both bounds apply: kMaxBindRequestsPerConnection for each sender and kMaxBindRequests
        // for the queue as a whole.
        if (queuedBy_[entry.connectionId] >= kMaxBindRequestsPerConnection || entries_.size() >= kMaxBindRequests) {
            return Admission::Full;
        }
        ++queuedBy_[entry.connectionId];
        entries_.push_back(entry);
        ready_.notify_one();
        return Admission::Queued;
    }
    // A stop-using request for a device the sender holds is taken past the
    // bounds, once per device: dropping it would keep the device from others.
    Admission pushRelease(const BindQueueEntry& entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return Admission::Stopped;
        // The same release from the same connection for the same device counts once; a second copy
        // is reported Full.
        for (const BindQueueEntry& queued : entries_) {
            if (!queued.use && queued.connectionId == entry.connectionId &&
                queued.deviceAddress == entry.deviceAddress) {
                return Admission::Full;
            }
        }
        // The count is still raised, so pop's decrement stays balanced even when this pushes the
        // connection past its bound.
        ++queuedBy_[entry.connectionId];
        entries_.push_back(entry);
        ready_.notify_one();
        return Admission::Queued;
    }
    // None once stopped.
    std::optional<BindQueueEntry> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Wakes on an entry or on stop; stop wins, so entries are never handed out after shutdown
        // has begun.
        ready_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
        if (stopping_) return std::nullopt;
        BindQueueEntry entry = entries_.front();
        entries_.pop_front();
        auto counted = queuedBy_.find(entry.connectionId);
        // A connection's count is erased at zero, so the map holds only connections that still
        // have entries queued.
        if (counted != queuedBy_.end() && --counted->second == 0) queuedBy_.erase(counted);
        return entry;
    }
    // What is still queued is dropped: the shutdown never waits behind it.
    void stop() {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        // Clearing also drops these entries' WorkInFlight references.
        entries_.clear();
        queuedBy_.clear();
        ready_.notify_all();
    }
    void restart() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Only the flag is reset: stop has already emptied the entries and the counts.
        stopping_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<BindQueueEntry> entries_;
    std::unordered_map<std::uint16_t, std::size_t> queuedBy_;
    bool stopping_ = false;
};

struct BindProcessing {
    // Serialises start and stop, so the joinable check and the start or join that follows it act
    // as one step.
    std::mutex lock;  // around start and stop
    BindQueue queue;
    Thread thread;
};

BindProcessing& processing() {
    // Function-local static: built on first use and shared by the handlers and the thread.
    static BindProcessing instance;
    return instance;
}

void carryOut(const BindQueueEntry& entry) {
    // A device that has a Binding by now is not offered again: the request is dropped.
    if (entry.use && isDeviceBound(entry.deviceAddress)) return;
    auto job = std::make_shared<DeviceManagerJob>();
    // The connection serial goes into the job, so the job acts only for that instance of the
    // connection id.
    job->type = entry.use ? kJobBindDevice : kJobReleaseDevice;
    job->connectionId = entry.connectionId;
    job->connectionSerial = entry.connectionSerial;
    job->deviceAddress = entry.deviceAddress;
    deviceManager().postDeviceManagerJob(job);
}

void bindUnbindProcessingThread() {
    BindQueue& queue = processing().queue;
    // pop returns none only once the queue is stopped, so this loop ends at shutdown.
    while (std::optional<BindQueueEntry> entry = queue.pop()) {
        // Log lines written while this entry is carried out are tagged with its connection.
        LogSourceScope source(entry->connectionId);
        carryOut(*entry);
    }
}

bool holdsDevice(std::uint16_t connectionId, std::uint32_t address) {
    std::optional<Binding> binding = findBindingOfDevice(address);
    // True only when the device's Binding belongs to this connection.
    return binding && binding->connectionId == connectionId;
}

// Example: a connection already at its per-connection bound sends stop-using for a device it
// holds. push reports Full, holdsDevice is true, so pushRelease queues it anyway, unless the same
// release is already waiting.
void queueBindRequest(std::uint16_t connectionId, const ProtocolMessage& message, bool use) {
    // Nothing to carry out for a device the server does not share, as its job
    // would find: such a request is never work under way for its connection.
    if (use && !deviceSnapshot(message.deviceAddress())) return;
    std::optional<ConnectionRef> requester = connectionRef(connectionId);
    // A connection that is gone has nothing to carry out.
    if (!requester) return;
    const BindQueueEntry entry{connectionId, message.deviceAddress(), use, requester->serial,
                               std::make_shared<WorkInFlight>(WorkInFlight::of(connectionId))};
    BindQueue& queue = processing().queue;
    BindQueue::Admission admission = queue.push(entry);
    if (admission == BindQueue::Admission::Full && !use && holdsDevice(connectionId, entry.deviceAddress)) {
        admission = queue.pushRelease(entry);
    }
    // Queued and Stopped both end here without a log line; only Full goes on.
    if (admission != BindQueue::Admission::Full) return;
    // For a use request, refuseBind is tried first; when it returns true, no warning is logged.
    if (use && refuseBind(connectionId, entry.deviceAddress)) return;
    logWarning("Dropping a %s request of connection %u for device %u: too many use and stop-using requests wait",
               use ? "use-device" : "stop-using", connectionId, entry.deviceAddress);
}

}  // namespace

void handleUseDevice(std::uint16_t connectionId, const ProtocolMessage& message) {
    queueBindRequest(connectionId, message, true);
}

void handleStopUsingDevice(std::uint16_t connectionId, const ProtocolMessage& message) {
    queueBindRequest(connectionId, message, false);
}

void handleSetDevicePassword(std::uint16_t connectionId, const ProtocolMessage& message) {
    const std::uint32_t address = message.deviceAddress();
    const std::uint32_t length = message.payloadLength();
    // Over 127 bytes is refused with a log line, but the stored reply below is still sent.
    if (length > kDevicePasswordMax) {
        logError("Password for device %s is too long, max %d chars", std::to_string(address).c_str(),
                 static_cast<int>(kDevicePasswordMax));
    } else {
        const char* text = reinterpret_cast<const char*>(message.payload());
        // strnlen stops at the first NUL within the payload, so trailing padding is not stored.
        std::string password(text, ::strnlen(text, length));
        if (!isAcceptableDevicePassword(password)) {
            // It would reach the authorisation command; the text itself is never logged.
            logError("Password for device %s holds control characters, not stored", std::to_string(address).c_str());
        } else {
            withConnection(connectionId, [&](Connection& connection) {
                // A connection without a password store keeps nothing; the reply is still sent.
                if (!connection.devicePasswords) return;
                connection.devicePasswords->withLock([&](auto& items) {
                    // Any earlier password for this address is removed first. If the list is still
                    // at kMaxDevicePasswords, the oldest entry goes, so the list never grows past
                    // that limit.
                    std::erase_if(items, [address](const DevicePassword& p) { return p.deviceAddress == address; });
                    if (items.size() >= kMaxDevicePasswords) items.erase(items.begin());
                    items.push_back(DevicePassword{address, std::move(password)});
                });
            });
        }
    }
    // Sent in every case (too long, refused or stored) and carrying the device address.
    auto reply = ProtocolMessage::create(kMsgDevicePasswordStored, 0);
    reply->setDeviceAddress(address);
    sendToConnection(connectionId, std::move(reply));
}

int startBindUnbindProcessing() {
    BindProcessing& p = processing();
    std::lock_guard<std::mutex> guard(p.lock);
    // A thread that is already running counts as success.
    if (p.thread.joinable()) return 0;
    // Clears the stopping flag that an earlier stop left set; without this, pop would return none
    // at once.
    p.queue.restart();
    return p.thread.start("bindUnbind", bindUnbindProcessingThread);
}

void stopBindUnbindProcessing() {
    BindProcessing& p = processing();
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.thread.joinable()) return;
    // Stop comes before join: it wakes pop with none, so the join returns once the entry being
    // carried out finishes.
    p.queue.stop();
    p.thread.join();
}

void registerBindRequestHandlers(HandlerTable& table) {
    table.set(kMsgUseDevice, handleUseDevice);
    table.set(kMsgStopUsingDevice, handleStopUsingDevice);
    table.set(kMsgSetDevicePassword, handleSetDevicePassword);
}

}  // namespace tavlink
