#pragma once
// The client connect and disconnect hooks, run on detached threads.
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/log_throttle.h"

namespace tavlink {

// Reads onClientConnect; when set, runs it with the peer address and the id.
// A hook's lines count against the connection's source (source).
void startConnectHook(const std::string& peerText, std::uint16_t connectionId, const LogSource& source);
void startDisconnectHook(std::uint16_t connectionId, const std::string& reason, const std::string& command,
                         const std::string& clientId, const std::optional<std::string>& clientAddress,
                         const LogSource& source);

}  // namespace tavlink
