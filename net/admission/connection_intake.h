#pragma once
// Where an admitted link goes once it is set up: the connection layer hands
// its own to whoever admits links (the handshake threads), so admission
// never reaches up into the connection list.
#include <sys/socket.h>

#include <memory>

#include "net/admission/connection_limits.h"
#include "net/transport/transport.h"

namespace tavlink {

class ConnectionIntake {
public:
    virtual ~ConnectionIntake() = default;
    // Takes the handshaken link and its slot over: 1 when it became a
    // connection, else 0 (the link is then shut down and closed).
    virtual int takeConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peer,
                               ConnectionSlot slot) = 0;
};

}  // namespace tavlink
