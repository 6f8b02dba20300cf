#pragma once
// The connection list. Other subsystems name a connection only by its id (or
// a ConnectionRef); code of this room reads or changes its fields through
// withConnection, which runs under the connection-list lock.
#include <cstdint>
#include <memory>

#include "net/connection/connection.h"
#include "net/connection/connection_ref.h"
#include "runtime/blocking_queue.h"

namespace tavlink {

using ConnectionList = BlockingQueue<std::unique_ptr<Connection>>;
ConnectionList& connectionList();

// The listed connection with that id, found in constant time; only under the
// connection-list lock (inside connectionList().withLock).
Connection* findConnectionLocked(std::uint16_t connectionId);

// A serial no connection had before. The creator gives it to the record
// before any other thread (the limits through the slot holder included) can
// reach it.
std::uint64_t takeConnectionSerial();
// Under the connection-list lock: lists the record under its id (giving it a
// serial when it has none yet).
Connection& listConnectionLocked(ConnectionList::Items& items, std::unique_ptr<Connection> connection);
// The connection whose requests this thread receives or handles, for the
// lookups its handlers make without the list lock (connectionRef).
void setOwnConnection(const ConnectionRef& connection);
// Takes the record off the list and frees it, outside the lock.
void unlinkConnection(std::uint16_t connectionId);

// Runs fn(Connection&) under the connection-list lock; false when no
// connection has that id. fn must not block, send or free messages.
template <typename Fn>
bool withConnection(std::uint16_t connectionId, Fn&& fn) {
    return connectionList().withLock([&](auto&) {
        Connection* connection = findConnectionLocked(connectionId);
        if (!connection) return false;
        fn(*connection);
        return true;
    });
}

}  // namespace tavlink
