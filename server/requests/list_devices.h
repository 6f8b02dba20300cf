#pragma once
#include <cstdint>

#include "net/wire/handler_table.h"
#include "net/wire/protocol_message.h"

namespace tavlink {

// Type 9: one device info per managed device, in list order, each echoing the
// request's header (hubs only to clients of 5.5.8 or later). No end marker.
void handleListDevices(std::uint16_t connectionId, const ProtocolMessage& message);

void registerListDevicesHandler(HandlerTable& table);

}  // namespace tavlink
