/*
 * Keeps each listed connection in two places that change together under the list lock: the list
 * queue, which owns the records and keeps their order, and a 65536-entry table indexed by id for
 * constant-time lookup. Serials from an atomic counter tell a record from an earlier one that had
 * the same id. Lookups copy fields out under the lock through withConnection. A per-thread
 * reference lets a handler name its own connection without taking the lock.
 */
#include "net/connection/connection_list.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "net/connection/connection_lookup.h"

namespace tavlink {

namespace {

// The listed connections by id, guarded by the connection-list lock.
std::array<Connection*, 65536> g_byId{};
// Starts at 0, but takeConnectionSerial adds 1 to what fetch_add returns, so the first serial
// handed out is 1 and 0 never names a connection.
std::atomic<std::uint64_t> g_nextSerial{0};

// Serial 0, the default, means this thread has no connection of its own, so connectionRef falls
// back to the locked lookup.
thread_local ConnectionRef t_ownConnection;

// serial 0: whichever connection has the id now.
std::optional<ConnectionSnapshot> snapshotOf(std::uint16_t connectionId, std::uint64_t serial) {
    std::optional<ConnectionSnapshot> snapshot;
    withConnection(connectionId, [&](Connection& connection) {
        // A serial that no longer matches means the id now belongs to another record, so the
        // snapshot stays empty.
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

ConnectionList& connectionList() {
    static ConnectionList list;
    return list;
}

Connection* findConnectionLocked(std::uint16_t connectionId) { return g_byId[connectionId]; }

void setOwnConnection(const ConnectionRef& connection) { t_ownConnection = connection; }

std::uint64_t takeConnectionSerial() { return g_nextSerial.fetch_add(1, std::memory_order_relaxed) + 1; }

Connection& listConnectionLocked(ConnectionList::Items& items, std::unique_ptr<Connection> connection) {
    Connection& record = *connection;
    // A record the creator already gave a serial keeps it; only one still at 0 draws a fresh one
    // here.
    if (record.serial == 0) record.serial = takeConnectionSerial();
    g_byId[record.id] = &record;
    items.push_back(std::move(connection));
    return record;
}

void unlinkConnection(std::uint16_t connectionId) {
    std::unique_ptr<Connection> record;
    connectionList().withLock([&](auto& items) {
        Connection* listed = g_byId[connectionId];
        // An id that is not listed, or that another removal already unlinked, leaves both the
        // table and the list untouched.
        if (!listed) return;
        g_byId[connectionId] = nullptr;
        auto it = std::find_if(items.begin(), items.end(), [&](const auto& c) { return c.get() == listed; });
        if (it == items.end()) return;
        record = std::move(*it);
        items.erase(it);
    });
    // The transport and the slot go with the record, outside the lock.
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
    // A reference with serial 0 is refused as well, so a default-constructed reference never
    // counts as listed.
    return listed && connection.serial != 0;
}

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

// The ids are copied under the lock and may be stale once returned, so each needs its own lookup
// afterwards.
std::vector<std::uint16_t> connectionIds() {
    std::vector<std::uint16_t> ids;
    connectionList().withLock([&](auto& items) {
        for (auto& connection : items) ids.push_back(connection->id);
    });
    return ids;
}

std::size_t connectionCount() { return connectionList().size(); }

}  // namespace tavlink
