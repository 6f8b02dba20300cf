#pragma once
#include <cstdint>

#include "net/wire/handler_table.h"
#include "net/wire/protocol_message.h"

namespace tavlink {

// 75: u8 at 0, not 0 = on. On stores Farlink "1" first; off stops the service,
// which stores "0" when a client was running.
void handleFarlinkEnable(std::uint16_t connectionId, const ProtocolMessage& message);
void registerFarlinkRequestHandler(HandlerTable& table);

}  // namespace tavlink
