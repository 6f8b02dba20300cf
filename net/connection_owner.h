#pragma once
// The layer that joins connections to devices decides how a connection leaves:
// in the order of its own job queue, releasing what the connection holds
// first. It hands the connection layer this interface at start-up.
#include <cstdint>
#include <string_view>

#include "net/connection_ref.h"

namespace tavlink {

class ConnectionOwner {
public:
    virtual ~ConnectionOwner() = default;
    // Removes the connection in order and returns once it is gone; false when
    // the owner refuses (it is stopping).
    virtual bool disconnectClient(std::uint16_t connectionId, std::string_view reason) = 0;
    // The first step of every removal.
    virtual void releaseConnectionDevices(std::uint16_t connectionId) = 0;
    // Whether device requests of the connection still wait for their answers.
    virtual bool answersPending(const ConnectionRef& /*connection*/) { return false; }
};

// The owner lives as long as the process; nullptr goes back to removing at once.
void setConnectionOwner(ConnectionOwner* owner);

// Through the owner, or at once when there is none.
bool disconnectClientSync(std::uint16_t connectionId, std::string_view reason);
// Through the owner; false when there is none.
bool connectionAnswersPending(const ConnectionRef& connection);

}  // namespace tavlink
