#include "net/connection/connection_threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "net/connection/connection_list.h"
#include "net/connection/connection_sending.h"
#include "net/connection/connection_state.h"
#include "net/connection/connection_timer.h"
#include "net/memory/frame_body_budget.h"
#include "net/memory/frame_body_cache.h"
#include "net/wire/handler_table.h"
#include "net/wire/message_frame.h"
#include "net/wire/message_types.h"
#include "runtime/limits.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"

namespace tavlink {

namespace {

// The Connection outlives its own threads (the removal joins them before it
// frees the record), so a thread may keep these pointers; the fields behind
// them are still read under the lock.
struct ThreadView {
    Connection* connection = nullptr;
    Transport* transport = nullptr;
    MessageQueue* txQueue = nullptr;
    MessageQueue* rxQueue = nullptr;

    bool live() const { return connection && !connection->closing.load(std::memory_order_acquire); }
};

// False when the connection is gone or closing. Once it has been found, a
// thread asks view.live() instead of looking it up again.
bool lookUpLive(std::uint16_t id, ThreadView& view) {
    if (view.connection) return view.live();
    bool live = false;
    withConnection(id, [&](Connection& connection) {
        if (connection.closing) return;
        live = true;
        view.connection = &connection;
        view.transport = connection.transport.get();
        view.txQueue = connection.txQueue.get();
        view.rxQueue = connection.rxQueue.get();
        setOwnConnection(ConnectionRef{connection.id, connection.serial});
    });
    return live;
}

// "tx%u" pops under writeLock: a frame that a direct send began is then always
// the one it finishes first.
void txThread(std::uint16_t id) {
    const bool trace = runSettings().traceMsgs;
    ThreadView view;
    bool endedOnItsOwn = false;
    bool inPieces = false;
    if (lookUpLive(id, view)) inPieces = !view.transport->framesArriveWhole();
    while (lookUpLive(id, view)) {
        Connection& connection = *view.connection;
        view.txQueue->waitNotEmpty();
        std::unique_lock<std::mutex> writing(connection.writeLock);
        MessagePtr message = view.txQueue->pop();
        if (!message) break;
        const std::size_t size = message->messageSize();
        // Counted until freed: a reply being written still holds its memory.
        const std::size_t cost = queuedMemoryOf(*message);
        FrameWriter::Bytes bytes{nullptr, 0, false};
        std::size_t position = 0;
        if (connection.unfinishedFrame.active) {
            bytes = connection.unfinishedFrame.bytes;
            position = connection.unfinishedFrame.written;
            connection.unfinishedFrame = {};
        } else {
            if (size > ProtocolMessage::kMaxFrameSize) {
                writing.unlock();
                logError("Error processing message (type %u). It is too big (%u bytes) to transmit", message->type(),
                         static_cast<unsigned>(size));
                ReplyMemory& memory = connection.memoryOf(*message);
                messageFree(std::move(message));
                memory.release(cost);
                endedOnItsOwn = true;
                break;
            }
            if (trace) {
                logDebug("tx:t=%d,a=%u,s=%u", message->type(), message->deviceAddress(), message->payloadLength());
            }
            bytes = connection.frameWriter.encode(*message, connection.compressionLimit, &replyMemoryBudget());
        }
        const bool more = !view.txQueue->empty();
        ssize_t result = 1;
        while (position < bytes.size) {
            // In pieces on a stream, so a large reply on a slow link shows its
            // progress; a link that carries each frame whole takes it in one.
            const std::size_t left = bytes.size - position;
            const std::size_t piece = inPieces ? std::min(left, kReplyWritePiece) : left;
            const bool last = position + piece == bytes.size;
            result = view.transport->write(bytes.data + position, piece, more || !last);
            if (result <= 0) break;
            position += static_cast<std::size_t>(result);
            connection.replyMemory->moved();
        }
        FrameWriter::LargeFrame done = connection.frameWriter.written();
        writing.unlock();
        ReplyMemory& memory = connection.memoryOf(*message);
        messageFree(std::move(message));
        memory.release(cost);
        if (result <= 0) {
            bool logGraceful = false;
            LogSource peer;
            withConnection(id, [&](Connection& c) {
                logGraceful = !c.closing && result == 0 && !c.rxEnded;
                endedOnItsOwn = !c.closing;
                peer = c.logSource;
            });
            LogSourceScope from(peer);
            if (logGraceful) logInfo("Connection %d remotely disconnected gracefully (tx)", id);
            break;
        }
    }
    bool shutDownLink = false;
    withConnection(id, [&](Connection& connection) {
        connection.txEnded = true;
        shutDownLink = endedOnItsOwn && !connection.closing;
    });
    // A sender that gave up leaves nothing to read for: end the link so the
    // connection does not linger half alive until the time-out.
    if (shutDownLink) {
        std::lock_guard<std::mutex> guard(view.connection->writeLock);
        view.transport->shutdown();
    }
}

// The stream's first frame prefix and header, to tell as early as they
// arrive whether the frame could be a hello: a larger one, or one of another
// type, leaves its connection no claim to a place before hello.
class FirstFrame {
public:
    bool looking() const { return looking_; }
    void add(const std::uint8_t* bytes, std::size_t n, ConnectionSlot& slot) {
        const std::size_t take = std::min(n, sizeof(head_) - filled_);
        std::memcpy(head_ + filled_, bytes, take);
        filled_ += take;
        if (filled_ < ProtocolMessage::kFramePrefix) return;
        const std::uint32_t compressed = ProtocolMessage::readLe32(head_);
        const std::uint32_t whole = ProtocolMessage::readLe32(head_ + 4);
        const bool tooLarge = compressed > kLargestHelloFrame || whole > kLargestHelloFrame;
        // A compressed header cannot be read before it is decoded: the receiver tells that one.
        const bool typeKnown = compressed == 0 && filled_ > ProtocolMessage::kFramePrefix;
        if (tooLarge || (typeKnown && head_[ProtocolMessage::kFramePrefix] != kMsgHello)) slot.cannotBeHello();
        if (tooLarge || typeKnown || compressed != 0) looking_ = false;
    }

private:
    std::uint8_t head_[ProtocolMessage::kFramePrefix + 1] = {};
    std::size_t filled_ = 0;
    bool looking_ = true;
};

// Every byte that arrives counts as a sign of life, so a large frame on a
// slow link keeps its connection as well as a stream of small ones, as long
// as it arrives faster than the floor.
class TransportSource final : public ByteSource {
public:
    explicit TransportSource(const ThreadView& view)
        : view_(view),
          readsAhead_(view.transport->canReadAhead()),
          whole_(view.transport->framesArriveWhole()),
          windowMs_(static_cast<std::int64_t>(runSettings().pingTimeout) * 1000) {}
    ssize_t read(std::uint8_t* buffer, std::size_t length) override {
        startingRead();
        return arrived(buffer, view_.transport->read(buffer, length));
    }
    bool readsAhead() const override { return readsAhead_; }
    bool framesArriveWhole() const override { return whole_; }
    ssize_t readSome(std::uint8_t* buffer, std::size_t length) override {
        startingRead();
        return arrived(buffer, view_.transport->readSome(buffer, length));
    }
    bool stopRequested() override { return !view_.live(); }
    // Waiting is the server's doing, not the client's silence.
    void waitingForBudget() override {
        view_.connection->markActive();
        inFrame_ = false;
    }
    void frameDone() override {
        inFrame_ = false;
        frameWhole_ = true;
    }
    // No hello is that large: before one, a large body is never paid for.
    bool mayDrawOnBudget() override { return view_.connection->helloSeen.load(std::memory_order_relaxed); }

private:
    // A frame read in pieces stays in hand until it is whole, and a whole one
    // until the receiver reads on (after a hello's handling began): only then
    // is the connection silent again. Before hello, when the pool may close a
    // connection that holds nothing, bytes are counted in hand once they are
    // in the socket and before they leave it, so a hello is never silent on
    // its way in.
    void startingRead() {
        if (!frameWhole_) return;
        frameWhole_ = false;
        view_.connection->bytesInHand.store(false, std::memory_order_release);
        if (!view_.connection->helloSeen.load(std::memory_order_relaxed) && view_.transport->waitReadable()) {
            view_.connection->bytesInHand.store(true, std::memory_order_release);
        }
    }

    ssize_t arrived(const std::uint8_t* bytes, ssize_t n) {
        if (n <= 0) return n;
        view_.connection->bytesInHand.store(true, std::memory_order_release);
        if (first_.looking()) first_.add(bytes, static_cast<std::size_t>(n), view_.connection->slot);
        const std::int64_t now = monotonicMillis();
        view_.connection->lastActivity.store(now, std::memory_order_relaxed);
        if (!inFrame_) {
            inFrame_ = true;
            windowStart_ = now;
            windowBytes_ = 0;
        }
        windowBytes_ += n;
        const std::int64_t elapsed = now - windowStart_;
        if (elapsed >= windowMs_) {
            if (windowBytes_ * 1000 < kFloorBytesPerSecond * elapsed) {
                logWarning("Connection %u sends a frame slower than %lld bytes a second; closing it",
                           view_.connection->id, static_cast<long long>(kFloorBytesPerSecond));
                errno = ETIMEDOUT;
                return -1;
            }
            windowStart_ = now;
            windowBytes_ = 0;
        }
        return n;
    }

    const ThreadView& view_;
    const bool readsAhead_;
    const bool whole_;
    const std::int64_t windowMs_;
    bool inFrame_ = false;
    bool frameWhole_ = true;
    std::int64_t windowStart_ = 0;
    std::int64_t windowBytes_ = 0;
    FirstFrame first_;
};

bool outOfMemory(const FrameResult& result) {
    return result.status == FrameStatus::ReadError && result.error == ENOMEM;
}

void logRxEnd(std::uint16_t id, const FrameResult& result) {
    const char* text = nullptr;
    if (outOfMemory(result)) {
        text = "Connection %d ends: out of memory for its message (rx msg data)";
    } else if (result.status == FrameStatus::EndOfStream && result.inHeader) {
        text = "Connection %d remotely disconnected gracefully (rx msg size)";
    } else if (result.status == FrameStatus::ReadError && result.error == ECONNRESET) {
        text = result.inHeader ? "Connection %d remotely disconnected abruptly (rx msg size)"
                               : "Connection %d remotely disconnected abruptly (rx msg data)";
    }
    if (!text) return;
    bool log = false;
    LogSource peer;
    withConnection(id, [&](Connection& connection) {
        log = !connection.closing && !connection.txEnded;
        peer = connection.logSource;
    });
    // The peer's source throttles the lines: a flood of such frames adds one
    // now and then.
    LogSourceScope from(peer);
    if (!log) return;
    if (outOfMemory(result)) {
        logWarning(text, id);
    } else {
        logInfo(text, id);
    }
}

// False when the receiver must end.
bool reportFrameFailure(std::uint16_t id, const FrameResult& result) {
    switch (result.status) {
        case FrameStatus::Message:
            return true;
        case FrameStatus::TooBig:
            logError("Error received message is too big (comp=%u, uncomp=%u)", result.sizes.compressedSize,
                     result.sizes.uncompressedSize);
            return false;
        case FrameStatus::Undecodable:
            logError("Error decompressing message");
            return false;
        case FrameStatus::Inconsistent:
            logError("Error received message is inconsistent (comp=%u, uncomp=%u)", result.sizes.compressedSize,
                     result.sizes.uncompressedSize);
            return false;
        case FrameStatus::EndOfStream:
        case FrameStatus::ReadError:
            logRxEnd(id, result);
            return false;
        case FrameStatus::Stopped:
            return false;
    }
    return false;
}

// A request whose handler never blocks is handled here at once, unless
// earlier ones still wait for "msgRx%u".
// A request the heap has no room for (its reply, the data it carries) ends
// its client's connection, never the daemon: the receiver's read is
// interrupted and its removal says why. False then.
bool handleWithin(std::uint16_t id, const HandlerTable& table, Connection& connection, MessagePtr& message) {
    const unsigned type = message->type();  // the handler may have taken the message
    try {
        table.handle(id, message);
        return true;
    } catch (const std::bad_alloc&) {
    }
    bool log = false;
    LogSource peer;
    withConnection(id, [&](Connection& listed) {
        if (&listed != &connection) return;
        log = !listed.outOfMemory && !listed.closing;
        listed.outOfMemory = true;
        peer = listed.logSource;
        listed.transport->interrupt();
    });
    LogSourceScope from(peer);
    if (log) logWarning("Connection %u ends: out of memory for its request (type %u)", id, type);
    return false;
}

bool handledOnReceiver(std::uint16_t id, const HandlerTable& table, Connection& connection, MessagePtr& message,
                       bool& ends) {
    if (!table.runsOnReceiver(message->type())) return false;
    if (connection.rxUnhandled.load(std::memory_order_acquire) != 0) return false;
    ends = !handleWithin(id, table, connection, message);
    messageFree(std::move(message));
    return true;
}

// What connections being closed for their replies hold is freed soon, not at
// once: until it is, a connection with replies of its own reads its next
// request only after a while, so what all of them hold stays near the budget.
// One holding none reads on, and so does one being closed, which must read on
// to its end; the wait is bounded, so a client that has gone is still found
// out even while a closed connection lingers. It sleeps until the memory
// says the room may be back. False when the connection is closing.
class NudgeOnReplyRoom final : public ReplyRoomWaiter {
public:
    explicit NudgeOnReplyRoom(StopWaker& waker) : waker_(waker) {}
    void roomMayBeBack() override { waker_.nudge(); }

private:
    StopWaker& waker_;
};

bool mustWaitForReplyRoom(const ReplyMemory& own) {
    return replyMemoryBudget().overCommitted() && own.held() > 0 && !own.draining();
}

bool waitForReplyRoom(const ThreadView& view) {
    ReplyMemory& own = *view.connection->replyMemory;
    if (!mustWaitForReplyRoom(own)) return view.live();
    StopWaker& waker = view.connection->waker;
    NudgeOnReplyRoom nudge(waker);
    const ReplyRoomWait wait(own, nudge);
    const std::int64_t until = monotonicMillis() + kReplyRoomWaitMs;
    while (true) {
        const std::uint64_t seen = waker.nudges();
        const std::int64_t left = until - monotonicMillis();
        if (!mustWaitForReplyRoom(own) || left <= 0) break;
        if (waker.waitFor(std::chrono::milliseconds(left), seen)) return false;
    }
    return view.live();
}

void rxThread(std::uint16_t id) {
    const bool trace = runSettings().traceMsgs;
    const HandlerTable& table = handlerTable();
    FrameReader reader(&frameBodyBudget(), &frameBodyCache());
    ThreadView view;
    const char* endReason = "timeout";
    if (lookUpLive(id, view)) {
        TransportSource source(view);
        bool firstMessage = true;
        while (waitForReplyRoom(view)) {
            FrameResult result = reader.readFrame(source);
            if (outOfMemory(result)) endReason = "out of memory";
            if (!reportFrameFailure(id, result)) break;
            MessagePtr message = std::move(result.message);
            if (trace) {
                logDebug("rx:t=%d,a=%u,s=%u", message->type(), message->deviceAddress(), message->payloadLength());
            }
            if (message->type() == kMsgHello) {
                enterServing(*view.connection);
            } else if (firstMessage) {
                view.connection->slot.cannotBeHello();
            }
            firstMessage = false;
            bool ends = false;
            if (handledOnReceiver(id, table, *view.connection, message, ends)) {
                if (ends || !view.live()) break;
                continue;
            }
            // Back-pressure: a client that sends faster than its requests are
            // handled waits in its own TCP window, not in our memory.
            const std::size_t cost = queuedMemoryOf(*message);
            bool stopped = false;
            while (!stopped) {
                const std::uint64_t seen = view.connection->waker.nudges();
                if (!view.connection->receiveMemory.mustWait(cost)) break;
                // The handler nudges as it gives room back; the bound only refreshes the sign of life.
                stopped = view.connection->waker.waitFor(std::chrono::milliseconds(1000), seen);
                // The client's bytes wait in our socket: holding them back is
                // the server's doing, not the client's silence.
                view.connection->markActive();
            }
            if (stopped) {
                messageFree(std::move(message));
                break;
            }
            view.connection->receiveMemory.add(cost);
            view.connection->rxUnhandled.fetch_add(1, std::memory_order_relaxed);
            view.rxQueue->push(std::move(message));
            if (!view.live()) break;
        }
    }
    // Nothing more comes from this client: once its replies are out it goes.
    std::optional<std::uint64_t> endedSerial;
    withConnection(id, [&](Connection& connection) {
        connection.rxEnded = true;
        if (connection.outOfMemory) endReason = "out of memory";
        if (!connection.closing && !connection.threadsFailed) endedSerial = connection.serial;
    });
    if (endedSerial) connectionTimer().streamEnded(id, *endedSerial, endReason);
}

void msgRxThread(std::uint16_t id) {
    const HandlerTable& table = handlerTable();
    ThreadView view;
    while (lookUpLive(id, view)) {
        MessagePtr message = view.rxQueue->pop();
        if (!message) break;
        const std::size_t cost = queuedMemoryOf(*message);
        handleWithin(id, table, *view.connection, message);
        messageFree(std::move(message));
        view.connection->receiveMemory.release(cost);
        view.connection->rxUnhandled.fetch_sub(1, std::memory_order_release);
        view.connection->waker.nudge();
    }
    withConnection(id, [&](Connection& connection) { connection.msgRxEnded = true; });
}
}  // namespace

int startConnectionThreads(Connection& record) {
    const std::uint16_t id = record.id;
    int failure = 0;
    char name[16];
    std::snprintf(name, sizeof(name), "tx%u", id);
    if (int rc = record.txThread.start(name, [id] { txThread(id); })) failure = rc;
    std::snprintf(name, sizeof(name), "rx%u", id);
    if (int rc = record.rxThread.start(name, [id] { rxThread(id); })) failure = rc;
    std::snprintf(name, sizeof(name), "msgRx%u", id);
    if (int rc = record.msgRxThread.start(name, [id] { msgRxThread(id); })) failure = rc;
    if (failure != 0) {
        record.threadsFailed = true;
        record.transport->interrupt();
    }
    return failure;
}

}  // namespace tavlink
