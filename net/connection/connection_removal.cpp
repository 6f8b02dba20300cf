#include "net/connection/connection_removal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "net/connection/connection_hooks.h"
#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_owner.h"
#include "net/connection/connection_sending.h"
#include "net/connection/connection_state.h"
#include "net/memory/frame_body_budget.h"
#include "runtime/config_store.h"
#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {

namespace {

std::atomic<ConnectionOwner*> g_owner{nullptr};

// A removal's first part done or a record freed: what a finisher that found
// neither yet sleeps on.
class RemovalProgress {
public:
    std::uint64_t changes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return changes_;
    }
    void changed() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++changes_;
        changed_.notify_all();
    }
    void waitPast(std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return changes_ != seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
};

RemovalProgress& removalProgress() {
    static RemovalProgress progress;
    return progress;
}

}  // namespace

void setConnectionOwner(ConnectionOwner* owner) { g_owner.store(owner, std::memory_order_release); }

bool beginRemovalThroughOwner(std::uint16_t connectionId, std::string_view reason) {
    // Gone already: nothing to begin, and the finish finds nothing either.
    const std::optional<ConnectionRef> connection = connectionRef(connectionId);
    if (!connection) return true;
    if (ConnectionOwner* owner = g_owner.load(std::memory_order_acquire)) {
        return owner->disconnectClient(*connection, reason);
    }
    beginConnectionRemoval(*connection, reason);
    return true;
}

bool disconnectClientSync(std::uint16_t connectionId, std::string_view reason) {
    if (!beginRemovalThroughOwner(connectionId, reason)) return false;
    finishConnectionRemoval(connectionId);
    return true;
}

bool connectionAnswersPending(const ConnectionRef& connection) {
    ConnectionOwner* owner = g_owner.load(std::memory_order_acquire);
    return owner && owner->answersPending(connection);
}

bool connectionHoldsDevice(std::uint16_t connectionId) {
    ConnectionOwner* owner = g_owner.load(std::memory_order_acquire);
    return owner && owner->holdsDevice(connectionId);
}

// The owner's part, in its order: what the connection holds is released,
// then its threads are told to end and its link is shut down. Nothing here
// waits for a thread, so the owner's queue moves on at once.
void beginConnectionRemoval(const ConnectionRef& named, std::string_view reason) {
    const std::uint16_t connectionId = named.id;
    Connection* connection = nullptr;
    withConnection(connectionId, [&](Connection& c) {
        if (c.serial == named.serial && enterClosingLocked(c, reason)) connection = &c;
    });
    // Another request took it on already: that one finishes it.
    if (!connection) return;

    if (ConnectionOwner* owner = g_owner.load(std::memory_order_acquire)) owner->releaseConnectionDevices(connectionId);

    withConnection(connectionId, [](Connection& c) { c.closing.store(true); });
    connection->waker.stop();
    frameBodyBudget().wakeWaiters();
    // A sender blocked on a full socket holds the write lock; cutting the
    // socket first makes it return.
    connection->transport->interrupt();
    {
        std::lock_guard<std::mutex> guard(connection->writeLock);
        connection->transport->shutdown();
    }
    // All three wake at once. What the receiver still queues behind the stop
    // item, or a handler behind the sender's, is freed with the queues.
    connection->rxQueue->pushStop();
    connection->txQueue->pushStop();
    withConnection(connectionId, [](Connection& c) { c.removalBegun = true; });
    removalProgress().changed();
}

// The requester's part: joins the threads, frees what they left and the
// record. Removals requested from several threads at once each finish on
// their own thread, so closed connections go as fast as they are closed.
void finishConnectionRemoval(std::uint16_t connectionId) {
    Connection* connection = nullptr;
    std::uint64_t serial = 0;  // once seen: a later record with the id is another connection
    // Until the removal's first part is done it still stops the threads and
    // cuts the link; once another thread finishes it, that one frees it.
    for (bool waiting = true; waiting;) {
        waiting = false;
        const std::uint64_t seen = removalProgress().changes();
        withConnection(connectionId, [&](Connection& c) {
            if (!c.removing || (serial != 0 && c.serial != serial)) return;
            serial = c.serial;
            if (c.removalBegun && !c.finishing) {
                c.finishing = true;
                connection = &c;
                return;
            }
            waiting = true;
        });
        if (waiting) removalProgress().waitPast(seen);
    }
    // Gone already, or finished by another thread.
    if (!connection) return;
    connection->rxThread.join();
    connection->msgRxThread.join();
    connection->txThread.join();

    auto command = getConfigString("onClientDisconnect");
    std::string clientId, reasonText;
    std::optional<std::string> clientAddress;
    LogSource peer;
    std::unique_ptr<MessageQueue> rxQueue, txQueue;
    std::unique_ptr<BlockingQueue<DevicePassword>> passwords;
    withConnection(connectionId, [&](Connection& c) {
        rxQueue = std::move(c.rxQueue);
        txQueue = std::move(c.txQueue);
        passwords = std::move(c.devicePasswords);
        reasonText = c.removalReason;
        peer = c.logSource;
        if (command) {
            clientId = c.clientId;
            clientAddress = addressToText(c.peerAddress);
        }
    });
    if (clientAddress && clientAddress->size() > 255) clientAddress->resize(255);
    // Messages may hold transfer buffers: freed with no list lock held.
    rxQueue->clearWith([](MessagePtr& message) { messageFree(std::move(message)); });
    txQueue->clearWith([&](MessagePtr& message) {
        if (!message) return;
        const std::size_t cost = queuedMemoryOf(*message);
        ReplyMemory& memory = connection->memoryOf(*message);
        messageFree(std::move(message));
        memory.release(cost);
    });
    passwords->clear();

    {
        LogSourceScope from(peer);
        logInfo("Connection %u successfully removed (reason:%s)", connectionId, reasonText.c_str());
    }
    if (command) startDisconnectHook(connectionId, reasonText, *command, clientId, clientAddress, peer);

    enterGone(*connection);
    removalProgress().changed();
}

void removeConnection(std::uint16_t connectionId, std::string_view reason) {
    if (const std::optional<ConnectionRef> connection = connectionRef(connectionId)) {
        beginConnectionRemoval(*connection, reason);
    }
    finishConnectionRemoval(connectionId);
}

void disconnectAllClients(std::string_view reason) {
    while (true) {
        auto ids = connectionIds();
        if (ids.empty()) return;
        if (!disconnectClientSync(ids.front(), reason)) return;
    }
}

}  // namespace tavlink
