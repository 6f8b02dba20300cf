// The time-out's removal of a connection, and removing them all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "net/connection_hooks.h"
#include "net/connection_manager.h"
#include "net/connection_owner.h"
#include "net/connection_timer.h"
#include "net/frame_body_budget.h"
#include "runtime/config_store.h"
#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {

// In connection_manager.cpp: unlinks and frees the record.
void unlinkConnection(std::uint16_t connectionId);

namespace {

std::atomic<ConnectionOwner*> g_owner{nullptr};

}  // namespace

std::int64_t monotonicMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void setConnectionOwner(ConnectionOwner* owner) { g_owner.store(owner, std::memory_order_release); }

bool disconnectClientSync(std::uint16_t connectionId, std::string_view reason) {
    if (ConnectionOwner* owner = g_owner.load(std::memory_order_acquire)) {
        return owner->disconnectClient(connectionId, reason);
    }
    removeConnection(connectionId, reason);
    return true;
}

bool connectionAnswersPending(std::uint16_t connectionId) {
    ConnectionOwner* owner = g_owner.load(std::memory_order_acquire);
    return owner && owner->answersPending(connectionId);
}

void waitForConnectionWatchers() { connectionTimer().stop(); }

int pingIntervalSetting() { return std::clamp(getConfigInt("PingInterval", 4), 1, 3600); }

int clampPingTimeout(int seconds) { return std::clamp(seconds, 1, 86400); }

void removeConnection(std::uint16_t connectionId, std::string_view reason) {
    Connection* connection = nullptr;
    std::uint64_t serial = 0;
    bool another = false;
    LogSource peer;
    withConnection(connectionId, [&](Connection& c) {
        serial = c.serial;
        another = c.removing;
        c.removing = true;
        connection = &c;
        peer = c.logSource;
    });
    if (!connection) return;
    // Without an owner that runs removals one at a time, another thread may be
    // removing it already: it is gone when that one is done.
    if (another) {
        bool listed = true;
        while (listed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            listed = false;
            withConnection(connectionId, [&](Connection& c) { listed = c.serial == serial; });
        }
        return;
    }

    auto command = getConfigString("onClientDisconnect");
    std::string clientId;
    std::optional<std::string> clientAddress;
    if (command) {
        withConnection(connectionId, [&](Connection& c) {
            clientId = c.clientId;
            clientAddress = addressToText(c.peerAddress);
        });
        if (clientAddress && clientAddress->size() > 255) clientAddress->resize(255);
    }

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
    // All three wake at once: a removal costs one wake-up, not three in a row.
    // What the receiver still queues behind the stop item, or a handler
    // behind the sender's, is freed with the queues below.
    connection->rxQueue->pushStop();
    connection->txQueue->pushStop();
    connection->rxThread.join();
    connection->msgRxThread.join();
    connection->txThread.join();

    std::unique_ptr<MessageQueue> rxQueue, txQueue;
    std::unique_ptr<BlockingQueue<DevicePassword>> passwords;
    withConnection(connectionId, [&](Connection& c) {
        rxQueue = std::move(c.rxQueue);
        txQueue = std::move(c.txQueue);
        passwords = std::move(c.devicePasswords);
    });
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

    std::string reasonText(reason);
    {
        LogSourceScope from(peer);
        logInfo("Connection %u successfully removed (reason:%s)", connectionId, reasonText.c_str());
    }
    if (command) startDisconnectHook(connectionId, reasonText, *command, clientId, clientAddress, peer);

    connection->slot.setCloser(nullptr);  // its threads are gone: only the removal touches it
    connection->transport->close();
    unlinkConnection(connectionId);
}

void disconnectAllClients(std::string_view reason) {
    while (true) {
        auto ids = connectionIds();
        if (ids.empty()) return;
        if (!disconnectClientSync(ids.front(), reason)) return;
    }
}

}  // namespace tavlink
