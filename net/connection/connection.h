#pragma once
// One connected client. The record lives in the connection list; every field
// below is read and written only under the connection-list lock, apart from
// the queues' contents (each has its own lock), writeLock itself, the atomic
// fields, the waker and the slot (only the receiver and the removal touch it).
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/admission/connection_limits.h"
#include "net/wire/client_version.h"
#include "net/wire/message_frame.h"
#include "net/wire/message_types.h"
#include "net/wire/protocol_message.h"
#include "net/memory/receive_memory.h"
#include "net/memory/reply_memory.h"
#include "net/transport/transport.h"
#include "runtime/blocking_queue.h"
#include "runtime/log_throttle.h"
#include "runtime/monotonic_clock.h"
#include "runtime/thread.h"

namespace tavlink {

struct DevicePassword {
    std::uint32_t deviceAddress = 0;
    std::string password;  // at most 127 characters
};

// Lets the removal cut a connection thread's sleeps short, and the handler
// of its requests wake the receiver that waits for room they give back.
class StopWaker {
public:
    void stop() {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
        cv_.notify_all();
    }
    // True once stopped; otherwise waits up to the duration.
    bool waitFor(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, duration, [this] { return stopped_; });
    }
    // What a later nudge changes; take it before looking for room.
    std::uint64_t nudges() {
        std::lock_guard<std::mutex> guard(mutex_);
        return nudges_;
    }
    // True once stopped; otherwise waits up to the duration or a nudge after `since`.
    bool waitFor(std::chrono::milliseconds duration, std::uint64_t since) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        const bool stopped = cv_.wait_for(lock, duration, [&] { return stopped_ || nudges_ != since; }) && stopped_;
        --waiting_;
        return stopped;
    }
    void nudge() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++nudges_;
        if (waiting_ > 0) cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::uint64_t nudges_ = 0;
    int waiting_ = 0;
};

using MessageQueue = BlockingQueue<MessagePtr>;

struct Connection {
    static constexpr std::size_t kMaxClientText = 63;

    std::uint16_t id = 0;
    std::uint8_t uuid[16] = {};
    sockaddr_storage peerAddress{};
    std::string clientId;       // from hello; at most 63 characters
    std::string clientHost;     // from hello; at most 63 characters
    std::string interfaceName;  // local interface holding the connection's local address
    std::unique_ptr<MessageQueue> txQueue;
    std::unique_ptr<MessageQueue> rxQueue;
    std::unique_ptr<BlockingQueue<DevicePassword>> devicePasswords;
    // Last sign of life (monotonicMillis): every received byte and keep-alive
    // refresh it without a lock, and so does the receiver while it holds the
    // client's bytes back (budgets), since that is no silence of the client;
    // the keep-alive timer reads it.
    std::atomic<std::int64_t> lastActivity{0};
    // Tells this record from an earlier one that had the same id.
    std::uint64_t serial = 0;
    Thread txThread;
    Thread rxThread;
    Thread msgRxThread;
    std::unique_ptr<Transport> transport;
    // Set once, by the removal; the connection's threads poll it.
    std::atomic<bool> closing{false};
    bool txEnded = false;
    bool rxEnded = false;
    bool msgRxEnded = false;
    // Some of its threads did not start: the removal that follows is the one it gets, not the
    // ended-stream path its interrupted receiver would otherwise take.
    bool threadsFailed = false;
    bool backlogExceeded = false;
    // A request of its found no memory: the connection ends.
    bool outOfMemory = false;
    // The refusal of remote administration on this link has been logged.
    bool remoteAdminRefusalLogged = false;
    // Set by the first removal that takes the connection on, with its reason.
    bool removing = false;
    std::string removalReason;
    // Set once that removal's first part is done: until then it still uses the
    // queues and the link, so no one may finish the removal.
    bool removalBegun = false;
    // Set by the first thread that joins its threads.
    bool finishing = false;
    ClientVersion clientVersion;
    // Held around every write to transport and around its shutdown.
    std::mutex writeLock;
    // Under writeLock: frames every message, for "tx%u" and for a sender that
    // writes its message itself (transports that can write without waiting).
    FrameWriter frameWriter;
    // Under writeLock: a frame such a sender began and "tx%u" finishes; its
    // message is at the head of txQueue.
    struct UnfinishedFrame {
        bool active = false;
        FrameWriter::Bytes bytes{nullptr, 0, false};
        std::size_t written = 0;
    } unfinishedFrame;
    // Fixed at creation.
    bool writesNow = false;
    int compressionLimit = 384;

    // What the replies waiting in txQueue (or being written) hold in memory.
    std::shared_ptr<ReplyMemory> replyMemory;
    // What other clients' forwards waiting in txQueue hold: bounded on their
    // own, so they never get this connection closed.
    std::shared_ptr<ReplyMemory> forwardMemory;
    // Fixed at creation (monotonicMillis): the hello is due within a few seconds of it.
    std::int64_t createdAt = 0;
    // Set by the receiver when the client's hello arrived.
    std::atomic<bool> helloSeen{false};
    // Set by the receiver while it holds bytes it read and has not finished
    // with: a frame on its way in is no silence.
    std::atomic<bool> bytesInHand{false};
    // What the requests waiting in rxQueue hold in memory.
    ReceiveMemory receiveMemory{receiveMemoryBudget()};
    // Requests handed to "msgRx%u" and not yet handled: while any are, "rx%u"
    // hands later ones on too, so a connection's requests keep their order.
    std::atomic<std::size_t> rxUnhandled{0};
    StopWaker waker;
    // Work its requests go on with after their handlers returned (WorkInFlight).
    std::shared_ptr<std::atomic<std::size_t>> workInFlight = std::make_shared<std::atomic<std::size_t>>(0);
    // Fixed at creation: its connect and removal lines count against its address.
    LogSource logSource;
    // What the limits ask of the connection while it holds its slot; the
    // removal takes it off before the link is closed. Outlives the slot.
    std::unique_ptr<SlotHolder> slotHolder;
    // Given back when the record is freed.
    ConnectionSlot slot;

    ReplyMemory& memoryOf(const ProtocolMessage& message) const {
        return message.type() == kMsgForward ? *forwardMemory : *replyMemory;
    }

    void markActive() { lastActivity.store(monotonicMillis(), std::memory_order_relaxed); }
};

}  // namespace tavlink
