#pragma once
// Remote management requests: rename, forward, custom events, the
// reverse-client list, the ignore list, bound and idle seconds, and the
// kernel's driver auto-probing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/connection/connection_ref.h"
#include "net/wire/handler_table.h"
#include "runtime/limits.h"

namespace tavlink {

void handleRenameServer(std::uint16_t connectionId, const ProtocolMessage& message);
void handleForwardMessage(std::uint16_t connectionId, const ProtocolMessage& message);
void handleCustomEvent(std::uint16_t connectionId, const ProtocolMessage& message);
void handleAddReverseClient(std::uint16_t connectionId, const ProtocolMessage& message);
void handleRemoveReverseClient(std::uint16_t connectionId, const ProtocolMessage& message);
void handleGetReverseClients(std::uint16_t connectionId, const ProtocolMessage& message);
void handleGetIgnoredDevices(std::uint16_t connectionId, const ProtocolMessage& message);
void handleGetIdleSeconds(std::uint16_t connectionId, const ProtocolMessage& message);
void handleAutoprobeOff(std::uint16_t connectionId, const ProtocolMessage& message);
void handleAutoprobeOn(std::uint16_t connectionId, const ProtocolMessage& message);

struct RenameRequest {
    std::uint16_t connectionId = 0;
    ConnectionRef requester;  // what the rename answers and shows its hook
    std::string newName;  // at most 127 characters
};
void renameServerThread(RenameRequest request);
// Shutdown, before the configuration's last write: waits up to the deadline
// for the renames under way, then refuses every later one, and those whose
// hook has not ended by then apply nothing.
void finishServerRenames(std::chrono::milliseconds deadline = kServerRenameShutdownWait);

// Keys a client may remove or empty with a custom event: the notifying hooks.
bool customEventKeyAllowed(std::string_view key);

void registerManagementRequestHandlers(HandlerTable& table);

}  // namespace tavlink
