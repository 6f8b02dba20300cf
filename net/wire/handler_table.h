#pragma once
// The request-handler table: one entry per message type, filled once at
// start-up by the layer that owns the handlers, before any service starts, then read without a
// lock. A type without an entry is dropped unanswered.
#include <array>
#include <cstddef>
#include <cstdint>

#include "net/wire/protocol_message.h"

namespace tavlink {

// Called on the sender's "msgRx%u" thread, or on its "rx%u" thread for a
// handler registered to run there. The handler borrows the message: it is
// freed when the handler returns, so anything handed to another thread must
// be a copy.
using RequestHandler = void (*)(std::uint16_t connectionId, const ProtocolMessage& message);
// A handler that takes the request over, for requests whose data it would
// otherwise copy: it may keep the message as long as it needs its bytes.
using AdoptingHandler = void (*)(std::uint16_t connectionId, MessagePtr message);

// Where a request is handled. Receiver: at once on "rx%u" when nothing of the
// connection waits for "msgRx%u"; only for handlers that never block (no
// hook, no job waited for, no lock held for long), since the connection reads
// nothing meanwhile.
enum class Dispatch : std::uint8_t { Dispatcher, Receiver };

class HandlerTable {
public:
    void set(std::uint8_t type, RequestHandler handler, Dispatch dispatch = Dispatch::Dispatcher) {
        entries_[type] = handler;
        adopting_[type] = nullptr;
        dispatch_[type] = dispatch;
    }
    void setAdopting(std::uint8_t type, AdoptingHandler handler, Dispatch dispatch = Dispatch::Dispatcher) {
        entries_[type] = nullptr;
        adopting_[type] = handler;
        dispatch_[type] = dispatch;
    }
    bool handles(std::uint8_t type) const { return entries_[type] || adopting_[type]; }
    bool runsOnReceiver(std::uint8_t type) const { return handles(type) && dispatch_[type] == Dispatch::Receiver; }
    // Hands the message to its type's handler: lent, or given to an adopting
    // one (message is then empty). Without a handler the message stays.
    void handle(std::uint16_t connectionId, MessagePtr& message) const;
    std::size_t count() const;
    void clear() {
        entries_.fill(nullptr);
        adopting_.fill(nullptr);
        dispatch_.fill(Dispatch::Dispatcher);
    }

private:
    std::array<RequestHandler, 256> entries_{};
    std::array<AdoptingHandler, 256> adopting_{};
    std::array<Dispatch, 256> dispatch_{};
};

HandlerTable& handlerTable();

}  // namespace tavlink
