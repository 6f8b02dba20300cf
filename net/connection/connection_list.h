#pragma once
// The connection list and everything that sends to clients. Other subsystems
// name a connection only by its id; they read or change its fields through
// withConnection, which runs under the connection-list lock.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection/connection.h"
#include "net/admission/connection_limits.h"
#include "net/connection/connection_ref.h"
#include "net/wire/protocol_message.h"
#include "net/memory/reply_memory.h"
#include "net/transport/transport.h"
#include "runtime/blocking_queue.h"
#include "runtime/limits.h"

namespace tavlink {

using ConnectionList = BlockingQueue<std::unique_ptr<Connection>>;
ConnectionList& connectionList();

// Takes the transport over (set up and handshaken by the caller) and the slot
// the caller reserved (reserveConnectionSlot) before setting it up: 1, or 0
// when the connection's threads could not all be started and it was removed
// again, or when the stop has begun meanwhile (the link is then shut down and
// closed).
int createConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress, ConnectionSlot slot);
// For a caller that reserved no slot: reserves one as for an accepted peer;
// when that is refused, shuts the transport down, closes it and returns 0.
int createConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress);
// No-delay and the handshake of a fresh link; false (logged) when either failed.
bool prepareLink(Transport& transport);
// For a fresh link with its slot reserved: sets TCP_NODELAY, runs the
// transport's handshake and creates the connection; on a failure the
// transport is shut down and closed and the result is 0.
int startConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress, ConnectionSlot slot);

// The message belongs to the send path from here on; freed at once when no
// such connection exists or it is being removed.
void sendToConnection(std::uint16_t connectionId, MessagePtr message);
// The same, only while the connection the reference names is still listed.
void sendToConnection(const ConnectionRef& connection, MessagePtr message);
// A private copy to every connection (the caller keeps the original).
void broadcastMessage(const ProtocolMessage& message);
// The same, only to clients of version 5.5.8 or later.
void broadcastToNewClients(const ProtocolMessage& message);

// Counts bytes a request of the connection keeps in memory outside its send
// queue (a transfer's data, say) against the connection's reply bound until
// the charge is destroyed; none when no connection has that id.
std::optional<ReplyMemory::Charge> chargeReplyMemory(std::uint16_t connectionId, std::size_t bytes);

// The one way to free a message: a transfer buffer goes back where it came
// from, by the buffer kind recorded with the message. Never call it while
// holding the connection-list lock.
void messageFree(MessagePtr message);

// The listed connection with that id, found in constant time; only under the
// connection-list lock (inside connectionList().withLock).
Connection* findConnectionLocked(std::uint16_t connectionId);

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

// The listed connection with that id, for work that answers it later; none
// when no connection has that id.
std::optional<ConnectionRef> connectionRef(std::uint16_t connectionId);
// Whether the connection the reference names is still listed and not closing.
bool connectionListed(const ConnectionRef& connection);

// What callers most often need, copied out under the lock.
struct ConnectionSnapshot {
    std::uint16_t id = 0;
    std::uint8_t uuid[16] = {};
    sockaddr_storage peerAddress{};
    std::string clientId;
    std::string clientHost;
    std::string interfaceName;
    ClientVersion clientVersion;
    bool closing = false;
};
std::optional<ConnectionSnapshot> connectionSnapshot(std::uint16_t connectionId);
// None once the connection the reference names is gone, whoever has its id.
std::optional<ConnectionSnapshot> connectionSnapshot(const ConnectionRef& connection);
// The client id, or none when no connection has that id.
std::optional<std::string> getConnectionClientId(std::uint16_t connectionId);
// Ids in list order.
std::vector<std::uint16_t> connectionIds();
std::size_t connectionCount();

// Keep-alive, time-out and removal.
int pingIntervalSetting();  // PingInterval, clamped to 1..3600
int clampPingTimeout(int seconds);  // PingTimeout, clamped to 1..86400
// A removal in two parts. The first runs only on the connection owner's
// thread (see connection_owner.h), or directly where there is no owner: it
// releases what the connection holds, tells its threads to end and shuts its
// link down. The second, on the thread that asked for the removal, joins the
// threads, frees the record and gives its slot back; disconnectClientSync
// runs both.
void beginConnectionRemoval(std::uint16_t connectionId, std::string_view reason);
void finishConnectionRemoval(std::uint16_t connectionId);
// Both parts at once, where there is no owner.
void removeConnection(std::uint16_t connectionId, std::string_view reason);
// Disconnects every client through the connection owner with the reason
// given; returns when the list is empty or the owner refuses.
void disconnectAllClients(std::string_view reason);
// Stops the process-wide keep-alive timer and waits for a time-out removal
// it started; the timer starts again with the next connection.
void waitForConnectionWatchers();

}  // namespace tavlink
