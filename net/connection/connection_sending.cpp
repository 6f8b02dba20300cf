#include "net/connection/connection_sending.h"

#include <mutex>
#include <vector>

#include "net/connection/connection_list.h"
#include "net/connection/send_batch.h"
#include "net/wire/message_types.h"
#include "runtime/limits.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"

namespace tavlink {

namespace {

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
    if (held > 0 && held + cost > sendBacklogLimit()) {
        logWarning("Connection %u is not reading, its replies waiting to be sent hold more than %zu bytes; closing it",
                   connection.id, sendBacklogLimit());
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
    FrameWriter::Bytes bytes =
        connection.frameWriter.encode(*message, connection.compressionLimit, &replyMemoryBudget());
    const ssize_t written =
        connection.transport->writeNow(bytes.data, bytes.size, sendBatchHoldsBack(connection.id));
    if (written >= 0 && static_cast<std::size_t>(written) == bytes.size) {
        FrameWriter::LargeFrame done = connection.frameWriter.written();
        writing.unlock();
        messageFree(std::move(message));
        return;
    }
    // The removal waits for writeLock before it takes the queues away.
    connection.unfinishedFrame = {true, bytes, written > 0 ? static_cast<std::size_t>(written) : 0};
    connection.replyMemory->add(queuedMemoryOf(*message));
    connection.txQueue->pushFront(std::move(message));
}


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

void broadcastMessage(const ProtocolMessage& message) { broadcastTo(message, false); }

void broadcastToNewClients(const ProtocolMessage& message) { broadcastTo(message, true); }

void messageFree(MessagePtr message) { message.reset(); }

std::optional<ReplyMemory::Charge> chargeReplyMemory(std::uint16_t connectionId, std::size_t bytes) {
    std::shared_ptr<ReplyMemory> memory;
    withConnection(connectionId, [&](Connection& connection) { memory = connection.replyMemory; });
    if (!memory) return std::nullopt;
    return memory->charge(bytes);
}

}  // namespace tavlink
