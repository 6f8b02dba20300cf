#pragma once
// The layer that joins connections to devices decides how a connection leaves:
// in the order of its own job queue, releasing what the connection holds
// first. It hands the connection layer this interface at start-up.
#include <cstdint>
#include <string_view>

#include "net/connection/connection_ref.h"

namespace tavlink {

class ConnectionOwner {
public:
    virtual ~ConnectionOwner() = default;
    // Runs the first part of the connection's removal (beginConnectionRemoval)
    // in order and returns once it is done; false when the owner refuses (it
    // is stopping). The caller finishes the removal.
    virtual bool disconnectClient(const ConnectionRef& connection, std::string_view reason) = 0;
    // The first step of every removal.
    virtual void releaseConnectionDevices(std::uint16_t connectionId) = 0;
    // Whether device requests of the connection still wait for their answers.
    virtual bool answersPending(const ConnectionRef& /*connection*/) { return false; }
    // Whether the connection holds a device: such a one is never closed to
    // make room for another client. Quick; takes no connection-list lock.
    virtual bool holdsDevice(std::uint16_t /*connectionId*/) { return false; }
};

// The owner lives as long as the process; nullptr goes back to removing at once.
void setConnectionOwner(ConnectionOwner* owner);

// Through the owner, or at once when there is none; returns once the
// connection is gone (false: the owner refused).
bool disconnectClientSync(std::uint16_t connectionId, std::string_view reason);
// Only the owner's part of that (finishConnectionRemoval does the rest).
bool beginRemovalThroughOwner(std::uint16_t connectionId, std::string_view reason);
// Through the owner; false when there is none.
bool connectionAnswersPending(const ConnectionRef& connection);
bool connectionHoldsDevice(std::uint16_t connectionId);

}  // namespace tavlink
