#pragma once
// Everything that sends to clients, and the one way to free a message.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/connection/connection_ref.h"
#include "net/memory/reply_memory.h"
#include "net/wire/protocol_message.h"

namespace tavlink {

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

}  // namespace tavlink
