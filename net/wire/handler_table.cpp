/*
 * Counts the message types that have a handler and passes one message to its type's handler, lent
 * or adopted. The table is one function-local static.
 */
#include "net/wire/handler_table.h"

#include "runtime/log_throttle.h"

namespace tavlink {

std::size_t HandlerTable::count() const {
    std::size_t n = 0;
    // Each of the 256 types is checked, lent and adopting alike.
    for (std::size_t type = 0; type < entries_.size(); ++type) n += handles(static_cast<std::uint8_t>(type));
    return n;
}

void HandlerTable::handle(std::uint16_t connectionId, MessagePtr& message) const {
    const std::uint8_t type = message->type();
    // What a client's request makes us log is throttled per connection.
    LogSourceScope source(connectionId);
    // set and setAdopting clear each other's entry, so at most one branch can match.
    if (RequestHandler handler = entries_[type]) {
        handler(connectionId, *message);
    } else if (AdoptingHandler adopting = adopting_[type]) {
        adopting(connectionId, std::move(message));
    }
}

HandlerTable& handlerTable() {
    static HandlerTable table;
    return table;
}

}  // namespace tavlink
