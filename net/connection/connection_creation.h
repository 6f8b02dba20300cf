#pragma once
// How a set-up link becomes a listed connection with its threads.
#include <sys/socket.h>

#include <memory>

#include "net/admission/connection_intake.h"
#include "net/admission/connection_limits.h"
#include "net/transport/transport.h"

namespace tavlink {

// Takes the transport over (set up and handshaken by the caller) and the slot
// the caller reserved (reserveConnectionSlot) before setting it up: 1, or 0
// when the connection's threads could not all be started and it was removed
// again, or when the stop has begun meanwhile (the link is then shut down and
// closed).
int createConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress, ConnectionSlot slot);
// For a caller that reserved no slot: reserves one as for an accepted peer;
// when that is refused, shuts the transport down, closes it and returns 0.
int createConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress);
// For a fresh link with its slot reserved: sets TCP_NODELAY, runs the
// transport's handshake and creates the connection; on a failure the
// transport is shut down and closed and the result is 0.
int startConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress, ConnectionSlot slot);

// createConnection, for the handshake threads of admission.
ConnectionIntake& connectionIntake();

}  // namespace tavlink
