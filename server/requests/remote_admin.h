#pragma once
// Remote administration: the administration document (54 -> 55), commands
// run on the host (56 -> 57) and the administration password (69). Every
// payload is enciphered under the password (net/wire/admin_cipher.h); nothing is
// answered unless RemoteAdmin is on, the password is usable and the peer
// proved itself with a verified client certificate the administrator listed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/connection/connection_ref.h"
#include "net/wire/handler_table.h"
#include "runtime/limits.h"

namespace tavlink {

// 1 to 56 bytes, none of them a control character.
bool usableAdminPassword(std::string_view password);
// Start-up: RemoteAdmin, RemoteAdminPassword and RemoteAdminCertificates;
// when RemoteAdmin is on but the password is unusable, or no link can carry
// an allowed certificate, a log line says why. False (logged) when
// RemoteAdminCertificates holds an item that is not a fingerprint.
bool readRemoteAdminSettings();
// RemoteAdmin on, a usable password and a link whose peer presented a client
// certificate that verified and is listed in RemoteAdminCertificates
// (ServerInfo byte 187).
bool remoteAdminAvailableTo(std::uint16_t connectionId);

void handleGetAdminScript(std::uint16_t connectionId, const ProtocolMessage& message);
void handleRemoteExec(std::uint16_t connectionId, const ProtocolMessage& message);
void handleSetAdminPassword(std::uint16_t connectionId, const ProtocolMessage& message);
// Runs the command of a copied request 56 and answers with 57.
// The answer goes only to the connection that asked.
void remoteExecThread(ConnectionRef requester, MessagePtr request);

// Shutdown: kills the process groups of the commands still running and
// waits for their threads, which then end at once.
void stopRemoteExecs();

void registerRemoteAdminHandlers(HandlerTable& table);

}  // namespace tavlink
