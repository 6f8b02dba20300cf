#pragma once
// What callers outside the connection list ask of a connection, copied out
// under the list's lock: they never hold a Connection.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/connection/connection_ref.h"
#include "net/wire/client_version.h"

namespace tavlink {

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

// The listed connection with that id, for work that answers it later; none
// when no connection has that id.
std::optional<ConnectionRef> connectionRef(std::uint16_t connectionId);
// Whether the connection the reference names is still listed and not closing.
bool connectionListed(const ConnectionRef& connection);

}  // namespace tavlink
