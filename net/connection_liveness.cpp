// Keep-alive pings, the time-out watcher and the removal of a connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "net/connection_hooks.h"
#include "net/connection_manager.h"
#include "net/connection_owner.h"
#include "net/message_types.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"
#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

std::atomic<ConnectionOwner*> g_owner{nullptr};

std::mutex g_watcherLock;
std::condition_variable g_watchersDone;
int g_watchers = 0;

long long monotonicSeconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

MessagePtr buildPing() {
    auto ping = ProtocolMessage::create(kMsgPing, 4);
    ProtocolMessage::writeLe32(ping->payload(), static_cast<std::uint32_t>(std::time(nullptr)));
    return ping;
}

}  // namespace

void setConnectionOwner(ConnectionOwner* owner) { g_owner.store(owner, std::memory_order_release); }

bool disconnectClientSync(std::uint16_t connectionId, std::string_view reason) {
    if (ConnectionOwner* owner = g_owner.load(std::memory_order_acquire)) {
        return owner->disconnectClient(connectionId, reason);
    }
    removeConnection(connectionId, reason);
    return true;
}

void watcherStarted() {
    std::lock_guard<std::mutex> guard(g_watcherLock);
    ++g_watchers;
}

void watcherEnded() {
    std::lock_guard<std::mutex> guard(g_watcherLock);
    if (--g_watchers == 0) g_watchersDone.notify_all();
}

void waitForConnectionWatchers() {
    std::unique_lock<std::mutex> lock(g_watcherLock);
    g_watchersDone.wait(lock, [] { return g_watchers == 0; });
}

int pingIntervalSetting() { return std::clamp(getConfigInt("PingInterval", 4), 1, 3600); }

int clampPingTimeout(int seconds) { return std::clamp(seconds, 1, 86400); }

void pingThread(std::uint16_t connectionId) {
    const int interval = pingIntervalSetting();
    int counter = 0;
    while (true) {
        Connection* connection = nullptr;
        withConnection(connectionId, [&](Connection& c) {
            if (!c.closing) connection = &c;
        });
        if (!connection) break;
        if (counter == interval) {
            sendToConnection(connectionId, buildPing());
            counter = 0;
            continue;
        }
        ++counter;
        // The record outlives this thread (the removal joins it first).
        if (connection->waker.waitFor(std::chrono::seconds(1))) break;
    }
}

void pingTimeoutThread(std::uint16_t connectionId) {
    const int interval = pingIntervalSetting();
    const int timeout = runSettings().pingTimeout;
    while (true) {
        bool live = false;
        withConnection(connectionId, [&](Connection& c) { live = !c.closing; });
        if (!live) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long long idle = LLONG_MAX;
        const long long now = monotonicSeconds(std::chrono::steady_clock::now());
        withConnection(connectionId, [&](Connection& c) {
            if (c.closing) return;
            idle = now - monotonicSeconds(c.lastActivity);
            if (idle > interval) c.activityCheck = true;
        });
        // Gone or closing: someone else removes it; nothing to post.
        if (idle == LLONG_MAX) break;
        if (idle > timeout) {
            disconnectClientSync(connectionId, "timeout");
            break;
        }
    }
    watcherEnded();
}

void removeConnection(std::uint16_t connectionId, std::string_view reason) {
    Connection* connection = nullptr;
    withConnection(connectionId, [&](Connection& c) { connection = &c; });
    if (!connection) return;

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

    withConnection(connectionId, [&](Connection& c) { c.closing = true; });
    connection->waker.stop();
    // A sender blocked on a full socket holds the write lock; cutting the
    // socket first makes it return.
    connection->transport->interrupt();
    {
        std::lock_guard<std::mutex> guard(connection->writeLock);
        connection->transport->shutdown();
    }
    connection->rxThread.join();
    connection->rxQueue->pushStop();
    connection->msgRxThread.join();
    connection->pingThread.join();
    connection->txQueue->pushStop();
    connection->txThread.join();

    std::unique_ptr<MessageQueue> rxQueue, txQueue;
    std::unique_ptr<BlockingQueue<DevicePassword>> passwords;
    withConnection(connectionId, [&](Connection& c) {
        rxQueue = std::move(c.rxQueue);
        txQueue = std::move(c.txQueue);
        passwords = std::move(c.devicePasswords);
    });
    // Messages may hold transfer buffers: freed with no list lock held.
    for (MessageQueue* queue : {rxQueue.get(), txQueue.get()}) {
        queue->clearWith([](MessagePtr& message) { messageFree(std::move(message)); });
    }
    passwords->clear();

    std::string reasonText(reason);
    logInfo("Connection %u successfully removed (reason:%s)", connectionId, reasonText.c_str());
    if (command) startDisconnectHook(connectionId, reasonText, *command, clientId, clientAddress);

    connection->transport->close();
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Connection> record;
    connectionList().withLock([&](auto& items) {
        for (auto it = items.begin(); it != items.end(); ++it) {
            if ((*it)->id == connectionId) {
                transport = std::move((*it)->transport);
                record = std::move(*it);
                items.erase(it);
                break;
            }
        }
    });
}

void disconnectAllClients(std::string_view reason) {
    while (true) {
        auto ids = connectionIds();
        if (ids.empty()) return;
        if (!disconnectClientSync(ids.front(), reason)) return;
    }
}

}  // namespace tavlink
