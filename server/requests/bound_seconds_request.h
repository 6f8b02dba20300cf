#pragma once
#include <cstdint>

#include "net/wire/handler_table.h"
#include "net/wire/protocol_message.h"

namespace tavlink {

// Type 81: reply 82 (echo header) with an i64, the seconds since the header's
// device was bound; no reply when it is not bound or its bind time was not
// recorded.
void handleGetBoundSeconds(std::uint16_t connectionId, const ProtocolMessage& message);

void registerBoundSecondsHandler(HandlerTable& table);

}  // namespace tavlink
