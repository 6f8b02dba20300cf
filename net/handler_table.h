#pragma once
// The request-handler table: one entry per message type, filled once at
// start-up by the layer that owns the handlers, before any service starts, then read without a
// lock. A type without an entry is dropped unanswered.
#include <array>
#include <cstddef>
#include <cstdint>

#include "net/protocol_message.h"

namespace tavlink {

// Called on the sender's "msgRx%u" thread. The handler borrows the message:
// it is freed when the handler returns, so anything handed to another thread
// must be a copy.
using RequestHandler = void (*)(std::uint16_t connectionId, const ProtocolMessage& message);

class HandlerTable {
public:
    void set(std::uint8_t type, RequestHandler handler) { entries_[type] = handler; }
    RequestHandler get(std::uint8_t type) const { return entries_[type]; }
    std::size_t count() const;
    void clear() { entries_.fill(nullptr); }

private:
    std::array<RequestHandler, 256> entries_{};
};

HandlerTable& handlerTable();

}  // namespace tavlink
