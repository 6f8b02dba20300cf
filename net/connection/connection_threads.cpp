#include "net/connection/connection_manager.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/admission/connection_admission.h"
#include "net/connection/connection_hooks.h"
#include "net/connection/connection_owner.h"
#include "net/connection/connection_timer.h"
#include "net/memory/frame_body_budget.h"
#include "net/wire/handler_table.h"
#include "net/connection/id_counter.h"
#include "net/wire/message_frame.h"
#include "net/wire/message_types.h"
#include "net/connection/send_batch.h"
#include "runtime/config_store.h"
#include "runtime/limits.h"
#include "runtime/logger.h"
#include "runtime/server_identity.h"
#include "runtime/server_state.h"
#include "runtime/text_helpers.h"

namespace tavlink {

namespace {

// The listed connections by id, guarded by the connection-list lock.
std::array<Connection*, 65536> g_byId{};
std::uint64_t g_nextSerial = 0;  // under the connection-list lock

std::string peerText(const sockaddr_storage& address) {
    auto text = addressToText(address);
    if (!text) return {};
    if (text->size() > 255) text->resize(255);
    return *text;
}

bool sameAddress(const sockaddr* entry, const sockaddr_storage& local) {
    if (!entry) return false;
    const void* want = nullptr;
    std::size_t size = 0;
    int family = local.ss_family;
    if (family == AF_INET) {
        want = &reinterpret_cast<const sockaddr_in&>(local).sin_addr;
        size = 4;
    } else if (family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            family = AF_INET;
            want = six.s6_addr + 12;
            size = 4;
        } else {
            want = six.s6_addr;
            size = 16;
        }
    } else {
        return false;
    }
    if (entry->sa_family != family) return false;
    const void* have = family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry)->sin_addr)
                           : static_cast<const void*>(reinterpret_cast<const sockaddr_in6*>(entry)->sin6_addr.s6_addr);
    return std::memcmp(have, want, size) == 0;
}

std::string findInterfaceName(Transport& transport) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (transport.localAddress(&local, &length) != 0) {
        int e = errno;
        logWarning("Error %d running getsockname to find interface, %s", e, strerror(e));
        return {};
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        int e = errno;
        logWarning("Error %d running getifaddrs to find interface, %s", e, strerror(e));
        return {};
    }
    std::string name;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_name && sameAddress(entry->ifa_addr, local)) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    if (name.size() > 255) name.resize(255);
    return name;
}

// Under the connection-list lock: ends the link of a connection whose queued
// replies hold too much; what they hold no longer counts against the others,
// and the connection is removed once its receiver has ended.
void closeForBacklog(Connection& connection) {
    connection.backlogExceeded = true;
    connection.replyMemory->markDraining();
    connection.transport->interrupt();
}

// Under the connection-list lock: of the connections with queued replies and
// not being closed for it already, the one whose replies have not moved for
// longest (of equals, the one holding most). A client that reads at its
// link's pace takes bytes all the time, so one that stopped reading goes
// first, however little or much either holds. Without queued replies
// anywhere, the one holding most for its requests; none when none holds any.
Connection* replyHolderToCloseLocked(ConnectionList::Items& items) {
    Connection* stalest = nullptr;
    Connection* largest = nullptr;
    std::int64_t since = 0;
    std::size_t stalestHeld = 0, most = 0;
    for (auto& listed : items) {
        if (listed->backlogExceeded || !listed->replyMemory) continue;
        const ReplyMemory& memory = *listed->replyMemory;
        const std::size_t held = memory.held();
        if (held > most) {
            most = held;
            largest = listed.get();
        }
        if (memory.queued() == 0) continue;
        const std::int64_t still = memory.stillSince();
        if (!stalest || still < since || (still == since && held > stalestHeld)) {
            stalest = listed.get();
            since = still;
            stalestHeld = held;
        }
    }
    return stalest ? stalest : largest;
}

// Under the connection-list lock: a message another client forwards is
// counted on its own and dropped when it finds no room, never closing the
// connection it was meant for.
bool enqueueForwardLocked(Connection& connection, MessagePtr& message) {
    const std::size_t cost = queuedMemoryOf(*message);
    ReplyMemory& memory = *connection.forwardMemory;
    const std::size_t held = memory.held();
    if ((held > 0 && held + cost > kForwardBacklogLimit) || replyMemoryBudget().wouldPass(cost)) {
        logWarning("Dropping a message forwarded to connection %u: messages waiting to be sent to it hold %zu bytes",
                   connection.id, held + connection.replyMemory->held());
        return false;
    }
    memory.add(cost);
    connection.txQueue->push(std::move(message));
    return true;
}

// Under the connection-list lock. Leaves a refused message in `message`.
bool enqueueLocked(ConnectionList::Items& items, Connection& connection, MessagePtr& message) {
    if (connection.closing || !connection.txQueue || connection.backlogExceeded) return false;
    if (message->type() == kMsgForward) return enqueueForwardLocked(connection, message);
    const std::size_t cost = queuedMemoryOf(*message);
    ReplyMemory& memory = *connection.replyMemory;
    const std::size_t held = memory.held();
    if (held > 0 && held + cost > kSendBacklogLimit) {
        logWarning("Connection %u is not reading, its replies waiting to be sent hold more than %zu bytes; closing it",
                   connection.id, kSendBacklogLimit);
        closeForBacklog(connection);
        return false;
    }
    ReplyMemoryBudget& budget = replyMemoryBudget();
    if (budget.wouldPass(cost)) {
        if (Connection* stalest = replyHolderToCloseLocked(items)) {
            logWarning("Replies waiting to be sent hold more than %zu bytes in all; closing connection %u, which "
                       "holds %zu of them",
                       budget.capacity(), stalest->id, stalest->replyMemory->held());
            closeForBacklog(*stalest);
            if (stalest == &connection) return false;
        }
    }
    memory.add(cost);
    connection.txQueue->push(std::move(message));
    return true;
}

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

// The connection whose requests this thread receives or handles: its
// handlers name it without taking the list lock.
thread_local ConnectionRef t_ownConnection;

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
        t_ownConnection = ConnectionRef{connection.id, connection.serial};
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
            bytes = connection.frameWriter.encode(*message, connection.compressionLimit);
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
        connection.frameWriter.written();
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

// Under the connection-list lock: whether the caller may write the message
// itself now, holding writeLock when so. Only when nothing is queued or being
// written, so replies leave in the order they were sent.
bool claimDirectSend(Connection& connection, const ProtocolMessage& message) {
    if (!connection.writesNow || connection.closing || connection.txEnded || !connection.txQueue) return false;
    if (message.messageSize() > ProtocolMessage::kMaxFrameSize || !connection.txQueue->empty()) return false;
    // Forwards are always queued, so their count stays their own.
    if (message.type() == kMsgForward) return false;
    return connection.writeLock.try_lock();
}

// With writeLock held (claimDirectSend). Never waits for the client: what the
// socket does not take now, "tx%u" finishes, failures included, so a client
// that stopped reading costs the caller one attempt.
void sendDirect(Connection& connection, MessagePtr message) {
    std::unique_lock<std::mutex> writing(connection.writeLock, std::adopt_lock);
    if (runSettings().traceMsgs) {
        logDebug("tx:t=%d,a=%u,s=%u", message->type(), message->deviceAddress(), message->payloadLength());
    }
    FrameWriter::Bytes bytes = connection.frameWriter.encode(*message, connection.compressionLimit);
    const ssize_t written =
        connection.transport->writeNow(bytes.data, bytes.size, sendBatchHoldsBack(connection.id));
    if (written >= 0 && static_cast<std::size_t>(written) == bytes.size) {
        connection.frameWriter.written();
        writing.unlock();
        messageFree(std::move(message));
        return;
    }
    // The removal waits for writeLock before it takes the queues away.
    connection.unfinishedFrame = {true, bytes, written > 0 ? static_cast<std::size_t>(written) : 0};
    connection.replyMemory->add(queuedMemoryOf(*message));
    connection.txQueue->pushFront(std::move(message));
}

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
        view_.connection->bytesInHand.store(false, std::memory_order_release);
        return arrived(view_.transport->read(buffer, length));
    }
    bool readsAhead() const override { return readsAhead_; }
    bool framesArriveWhole() const override { return whole_; }
    ssize_t readSome(std::uint8_t* buffer, std::size_t length) override {
        view_.connection->bytesInHand.store(false, std::memory_order_release);
        return arrived(view_.transport->readSome(buffer, length));
    }
    bool stopRequested() override { return !view_.live(); }
    // Waiting is the server's doing, not the client's silence.
    void waitingForBudget() override {
        view_.connection->markActive();
        inFrame_ = false;
    }
    void frameDone() override { inFrame_ = false; }

private:
    ssize_t arrived(ssize_t n) {
        if (n <= 0) return n;
        view_.connection->bytesInHand.store(true, std::memory_order_release);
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
    std::int64_t windowStart_ = 0;
    std::int64_t windowBytes_ = 0;
};

void logRxEnd(std::uint16_t id, const FrameResult& result) {
    const char* text = nullptr;
    if (result.status == FrameStatus::EndOfStream && result.inHeader) {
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
    LogSourceScope from(peer);
    if (log) logInfo(text, id);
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
bool handledOnReceiver(std::uint16_t id, const HandlerTable& table, Connection& connection, MessagePtr& message) {
    if (!table.runsOnReceiver(message->type())) return false;
    if (connection.rxUnhandled.load(std::memory_order_acquire) != 0) return false;
    table.handle(id, message);
    messageFree(std::move(message));
    return true;
}

// Only on the receiver, which shares the slot with the removal alone.
void helloArrived(Connection& connection) {
    if (connection.helloSeen.exchange(true, std::memory_order_relaxed)) return;
    connection.slot.helloReceived();
}

// What connections being closed for their replies hold is freed soon, not at
// once: until it is, a connection with replies of its own reads its next
// request only after a while, so what all of them hold stays near the budget.
// One holding none reads on, and so does one being closed, which must read on
// to its end; the wait is bounded, so a client that has gone is still found
// out even while a closed connection lingers. False when the connection is
// closing.
bool waitForReplyRoom(const ThreadView& view) {
    const ReplyMemoryBudget& budget = replyMemoryBudget();
    const ReplyMemory& own = *view.connection->replyMemory;
    const std::int64_t until = monotonicMillis() + kReplyRoomWaitMs;
    while (budget.overCommitted() && own.held() > 0 && !own.draining() && monotonicMillis() < until) {
        if (view.connection->waker.waitFor(std::chrono::milliseconds(20))) return false;
    }
    return view.live();
}

void rxThread(std::uint16_t id) {
    const bool trace = runSettings().traceMsgs;
    const HandlerTable& table = handlerTable();
    FrameReader reader(&frameBodyBudget(), &frameBodyCache());
    ThreadView view;
    if (lookUpLive(id, view)) {
        TransportSource source(view);
        while (waitForReplyRoom(view)) {
            FrameResult result = reader.readFrame(source);
            if (!reportFrameFailure(id, result)) break;
            MessagePtr message = std::move(result.message);
            if (trace) {
                logDebug("rx:t=%d,a=%u,s=%u", message->type(), message->deviceAddress(), message->payloadLength());
            }
            if (message->type() == kMsgHello) helloArrived(*view.connection);
            if (handledOnReceiver(id, table, *view.connection, message)) {
                if (!view.live()) break;
                continue;
            }
            // Back-pressure: a client that sends faster than its requests are
            // handled waits in its own TCP window, not in our memory.
            const std::size_t cost = queuedMemoryOf(*message);
            bool stopped = false;
            while (!stopped && view.connection->receiveMemory.mustWait(cost)) {
                stopped = view.connection->waker.waitFor(std::chrono::milliseconds(20));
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
        if (!connection.closing && !connection.threadsFailed) endedSerial = connection.serial;
    });
    if (endedSerial) connectionTimer().streamEnded(id, *endedSerial);
}

void msgRxThread(std::uint16_t id) {
    const HandlerTable& table = handlerTable();
    ThreadView view;
    while (lookUpLive(id, view)) {
        MessagePtr message = view.rxQueue->pop();
        if (!message) break;
        const std::size_t cost = queuedMemoryOf(*message);
        table.handle(id, message);
        messageFree(std::move(message));
        view.connection->receiveMemory.release(cost);
        view.connection->rxUnhandled.fetch_sub(1, std::memory_order_release);
    }
    withConnection(id, [&](Connection& connection) { connection.msgRxEnded = true; });
}

bool connectionExists(std::uint16_t id) {
    return withConnection(id, [](Connection&) {});
}

}  // namespace

ConnectionList& connectionList() {
    static ConnectionList list;
    return list;
}

Connection* findConnectionLocked(std::uint16_t connectionId) { return g_byId[connectionId]; }

void unlinkConnection(std::uint16_t connectionId) {
    std::unique_ptr<Connection> record;
    connectionList().withLock([&](auto& items) {
        Connection* listed = g_byId[connectionId];
        if (!listed) return;
        g_byId[connectionId] = nullptr;
        auto it = std::find_if(items.begin(), items.end(), [&](const auto& c) { return c.get() == listed; });
        if (it == items.end()) return;
        record = std::move(*it);
        items.erase(it);
    });
    // The transport and the slot go with the record, outside the lock.
}

void messageFree(MessagePtr message) { message.reset(); }

std::optional<ReplyMemory::Charge> chargeReplyMemory(std::uint16_t connectionId, std::size_t bytes) {
    std::shared_ptr<ReplyMemory> memory;
    withConnection(connectionId, [&](Connection& connection) { memory = connection.replyMemory; });
    if (!memory) return std::nullopt;
    return memory->charge(bytes);
}

namespace {

// Lives in the record; reads only what is safe without the connection-list
// lock, since the limits ask under their own.
class ConnectionSlotHolder final : public SlotHolder {
public:
    ConnectionSlotHolder(Connection& connection, Transport& link) : connection_(connection), link_(link) {}
    void close() override { link_.interrupt(); }
    bool bytesWaiting() override {
        return connection_.bytesInHand.load(std::memory_order_acquire) || link_.bytesWaiting();
    }
    bool busy() override {
        return connection_.rxUnhandled.load(std::memory_order_acquire) != 0 ||
               connection_.workInFlight->load(std::memory_order_acquire) != 0 ||
               connectionHoldsDevice(connection_.id) || connectionAnswersPending(ConnectionRef{connection_.id, connection_.serial});
    }

private:
    Connection& connection_;
    Transport& link_;
};

}  // namespace

int createConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress) {
    std::optional<ConnectionSlot> slot = reserveConnectionSlot(peerAddress);
    if (!slot) {
        transport->shutdown();
        transport->close();
        return 0;
    }
    return createConnection(std::move(transport), peerAddress, std::move(*slot));
}

bool prepareLink(Transport& transport) {
    if (transport.setNoDelay() != 0) {
        const int e = errno;
        logError("Error %d setting NODELAY for client, %s", e, strerror(e));
        return false;
    }
    return transport.handshake() != 0;
}

int startConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress, ConnectionSlot slot) {
    if (prepareLink(*transport)) return createConnection(std::move(transport), peerAddress, std::move(slot));
    transport->shutdown();
    transport->close();
    return 0;
}

int createConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress, ConnectionSlot slot) {
    // A link set up across the stop's beginning: the stop's second pass
    // removes one that got past this before the services stopped.
    if (!connectionAdmissionOpen()) {
        transport->shutdown();
        transport->close();
        return 0;
    }
    auto connection = std::make_unique<Connection>();
    connection->slot = std::move(slot);
    const std::uint16_t id = takeId(connectionExists);
    connection->id = id;
    // A newcomer may take the slot's place: the link is then cut and the
    // connection removed as usual. The removal takes the holder off before
    // it closes the link.
    connection->slotHolder = std::make_unique<ConnectionSlotHolder>(*connection, *transport);
    connection->slot.setHolder(connection->slotHolder.get());
    readKernelUuid(connection->uuid);
    connection->peerAddress = peerAddress;
    connection->interfaceName = findInterfaceName(*transport);
    connection->transport = std::move(transport);
    connection->writesNow = connection->transport->canWriteNow();
    connection->compressionLimit = getConfigInt("CompressionLimit", 384);
    connection->replyMemory = std::make_shared<ReplyMemory>(replyMemoryBudget());
    connection->forwardMemory = std::make_shared<ReplyMemory>(replyMemoryBudget());
    connection->txQueue = std::make_unique<MessageQueue>();
    connection->rxQueue = std::make_unique<MessageQueue>();
    connection->devicePasswords = std::make_unique<BlockingQueue<DevicePassword>>();
    connection->markActive();
    connection->createdAt = connection->lastActivity.load(std::memory_order_relaxed);
    const int pingInterval = pingIntervalSetting();

    const std::string peer = peerText(peerAddress);
    connection->logSource = LogSource::peer(peerAddress);
    std::string description = connection->transport->describe();
    if (description.size() > 1023) description.resize(1023);
    {
        LogSourceScope from(connection->logSource);
        logInfo("%s connected as connection %u %s", peer.c_str(), id, description.c_str());
    }
    startConnectHook(peer, id, connection->logSource);

    // The threads find their record by id, so it is listed first; they are
    // started under the lock so the removal never sees half-started handles.
    int failure = 0;
    std::uint64_t serial = 0;
    connectionList().withLock([&](auto& items) {
        Connection& record = *connection;
        record.serial = serial = ++g_nextSerial;
        g_byId[id] = &record;
        items.push_back(std::move(connection));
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
    });
    if (failure == 0) {
        connectionTimer().add(id, serial, pingInterval);
        return 1;
    }
    {
        // A flood that runs the host out of threads would otherwise write a line per attempt.
        LogSourceScope from(LogSource::peer(peerAddress));
        logError("Error %d starting the threads of connection %u, %s", failure, id, strerror(failure));
    }
    // Not left listed for ever: the threads that did start are ended with it.
    disconnectClientSync(id, "thread start failed");
    return 0;
}

namespace {

// serial 0: whichever connection has the id now.
void sendToListed(std::uint16_t connectionId, std::uint64_t serial, MessagePtr message) {
    if (!message) return;
    Connection* direct = nullptr;
    connectionList().withLock([&](auto& items) {
        Connection* connection = findConnectionLocked(connectionId);
        if (!connection || (serial != 0 && connection->serial != serial)) return;
        if (claimDirectSend(*connection, *message)) {
            direct = connection;
        } else {
            enqueueLocked(items, *connection, message);
        }
    });
    // Holding writeLock keeps the record: its removal takes writeLock first.
    if (direct) {
        sendDirect(*direct, std::move(message));
        return;
    }
    messageFree(std::move(message));  // whatever was not queued
}

}  // namespace

void sendToConnection(std::uint16_t connectionId, MessagePtr message) {
    sendToListed(connectionId, 0, std::move(message));
}

void sendToConnection(const ConnectionRef& connection, MessagePtr message) {
    if (connection.serial == 0) {
        messageFree(std::move(message));
        return;
    }
    sendToListed(connection.id, connection.serial, std::move(message));
}

std::optional<ConnectionRef> connectionRef(std::uint16_t connectionId) {
    // A handler asking about its own connection, which stays listed while it runs.
    if (t_ownConnection.serial != 0 && t_ownConnection.id == connectionId) return t_ownConnection;
    std::optional<ConnectionRef> ref;
    withConnection(connectionId, [&](Connection& connection) { ref = ConnectionRef{connection.id, connection.serial}; });
    return ref;
}

bool connectionListed(const ConnectionRef& connection) {
    bool listed = false;
    withConnection(connection.id, [&](Connection& c) { listed = c.serial == connection.serial && !c.closing; });
    return listed && connection.serial != 0;
}

namespace {

void broadcastTo(const ProtocolMessage& message, bool newClientsOnly) {
    std::vector<ConnectionRef> targets;
    connectionList().withLock([&](auto& items) {
        for (auto& connection : items) {
            if (!newClientsOnly || connection->clientVersion.isNewClient()) {
                targets.push_back({connection->id, connection->serial});
            }
        }
    });
    for (const ConnectionRef& target : targets) sendToConnection(target, message.clone());
}

}  // namespace

void broadcastMessage(const ProtocolMessage& message) { broadcastTo(message, false); }

void broadcastToNewClients(const ProtocolMessage& message) { broadcastTo(message, true); }

namespace {

// serial 0: whichever connection has the id now.
std::optional<ConnectionSnapshot> snapshotOf(std::uint16_t connectionId, std::uint64_t serial) {
    std::optional<ConnectionSnapshot> snapshot;
    withConnection(connectionId, [&](Connection& connection) {
        if (serial != 0 && connection.serial != serial) return;
        snapshot.emplace();
        snapshot->id = connection.id;
        std::memcpy(snapshot->uuid, connection.uuid, sizeof(snapshot->uuid));
        snapshot->peerAddress = connection.peerAddress;
        snapshot->clientId = connection.clientId;
        snapshot->clientHost = connection.clientHost;
        snapshot->interfaceName = connection.interfaceName;
        snapshot->clientVersion = connection.clientVersion;
        snapshot->closing = connection.closing;
    });
    return snapshot;
}

}  // namespace

std::optional<ConnectionSnapshot> connectionSnapshot(std::uint16_t connectionId) {
    return snapshotOf(connectionId, 0);
}

std::optional<ConnectionSnapshot> connectionSnapshot(const ConnectionRef& connection) {
    if (connection.serial == 0) return std::nullopt;
    return snapshotOf(connection.id, connection.serial);
}

std::optional<std::string> getConnectionClientId(std::uint16_t connectionId) {
    std::optional<std::string> clientId;
    withConnection(connectionId, [&](Connection& connection) { clientId = connection.clientId; });
    return clientId;
}

std::vector<std::uint16_t> connectionIds() {
    std::vector<std::uint16_t> ids;
    connectionList().withLock([&](auto& items) {
        for (auto& connection : items) ids.push_back(connection->id);
    });
    return ids;
}

std::size_t connectionCount() { return connectionList().size(); }

}  // namespace tavlink
