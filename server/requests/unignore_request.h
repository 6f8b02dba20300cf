#pragma once
#include <cstdint>

#include "net/wire/handler_table.h"
#include "net/wire/protocol_message.h"

namespace tavlink {

// Type 80: the payload text names an IgnoredDevices entry to take off the list
// (then the devices are rescanned). OnDeviceUnignore, when set, decides first.
// A text without its NUL inside the payload is dropped. No reply.
void handleUnignoreDevice(std::uint16_t connectionId, const ProtocolMessage& message);

void registerUnignoreHandler(HandlerTable& table);

}  // namespace tavlink
