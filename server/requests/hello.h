#pragma once
#include <cstdint>
#include <string>

#include "net/wire/handler_table.h"
#include "net/wire/protocol_message.h"

namespace tavlink {

inline constexpr std::uint32_t kServerInfoPayload = 724;

// Type 0: stores the client's id (mapped through ClientIdMap), host and
// version as far as the payload reaches, and answers with the server info.
void handleHello(std::uint16_t connectionId, const ProtocolMessage& message);
// The server info (type 1) for that connection, header echoed from the request.
MessagePtr buildServerInfo(std::uint16_t connectionId, const ProtocolMessage& request);

// ServerName with its $HOSTNAME$ or $SERIAL$ marker replaced, at most 127 characters.
std::string serverNameText();
// Hostname unless it is "$HOSTNAME$", else the system's; at most maxLength characters.
std::string hostNameText(std::size_t maxLength, bool logFailure);

void registerHelloHandler(HandlerTable& table);

}  // namespace tavlink
