/*
 * Carries out the connection state transitions; hello and closing each take effect only once, and
 * gone clears the slot holder, closes the transport and unlinks the record.
 */
#include "net/connection/connection_state.h"

#include <string>

#include "net/connection/connection_list.h"

namespace tavlink {

void enterServing(Connection& connection) {
    // exchange makes a repeated hello do nothing, so the slot hears of hello only once.
    if (connection.helloSeen.exchange(true, std::memory_order_relaxed)) return;
    connection.slot.helloReceived();
}

bool enterClosingLocked(Connection& connection, std::string_view reason) {
    // A later removal gets false and keeps the first removal's reason.
    if (connection.removing) return false;
    connection.removing = true;
    connection.removalReason = std::string(reason);
    return true;
}

void enterGone(Connection& connection) {
    connection.slot.setHolder(nullptr);  // waits for a question of the limits under way
    connection.transport->close();
    unlinkConnection(connection.id);
}

}  // namespace tavlink
