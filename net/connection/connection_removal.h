#pragma once
// How a connection leaves: a removal in two parts. The first runs only on
// the connection owner's thread (see connection_owner.h), or directly where
// there is no owner: it releases what the connection holds, tells its threads
// to end and shuts its link down. The second, on the thread that asked for
// the removal, joins the threads, frees the record and gives its slot back;
// disconnectClientSync runs both.
#include <cstdint>
#include <string_view>

#include "net/connection/connection_ref.h"

namespace tavlink {

// Named by its serial: once that connection is gone, a later one with its id is left alone.
void beginConnectionRemoval(const ConnectionRef& connection, std::string_view reason);
void finishConnectionRemoval(std::uint16_t connectionId);
// Both parts at once, where there is no owner.
void removeConnection(std::uint16_t connectionId, std::string_view reason);
// Disconnects every client through the connection owner with the reason
// given; returns when the list is empty or the owner refuses.
void disconnectAllClients(std::string_view reason);

}  // namespace tavlink
