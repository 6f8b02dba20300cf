#pragma once

#include <cstdint>
#include <memory>

#include "tests/support/protocol_client.h"

namespace tavlink::test {

// Creates a server connection over a socketpair, as if accepted from the given IPv4 peer, and
// returns the client end, which has said an empty hello; *id receives the new connection's id.
std::unique_ptr<ProtocolClient> connectOverSocketpair(std::uint32_t peerIpv4, std::uint16_t* id = nullptr);
// The same over a real TCP pair on 127.0.0.1 (ephemeral port), for what only
// TCP does (segments, MSG_MORE, TCP_NODELAY).
std::unique_ptr<ProtocolClient> connectOverLoopbackTcp(std::uint16_t* id = nullptr);

}  // namespace tavlink::test
