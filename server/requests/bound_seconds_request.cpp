/*
 * Answers a bound-seconds query with the device's bound time as an 8-byte little-endian value,
 * written as the low word and then the high word. Nothing is sent when boundSeconds has no value.
 */
#include "server/requests/bound_seconds_request.h"

#include <optional>

#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "server/binding_list.h"

namespace tavlink {

void handleGetBoundSeconds(std::uint16_t connectionId, const ProtocolMessage& message) {
    std::optional<std::int64_t> seconds = boundSeconds(message.deviceAddress());
    if (!seconds) return;
    auto reply = ProtocolMessage::createReply(message, kMsgBoundSeconds, 8);
    // Cast to unsigned so the shifts split the 64-bit pattern exactly, a negative value included.
    auto value = static_cast<std::uint64_t>(*seconds);
    ProtocolMessage::writeLe32(reply->payload(), static_cast<std::uint32_t>(value));
    ProtocolMessage::writeLe32(reply->payload() + 4, static_cast<std::uint32_t>(value >> 32));
    sendToConnection(connectionId, std::move(reply));
}

void registerBoundSecondsHandler(HandlerTable& table) { table.set(kMsgGetBoundSeconds, handleGetBoundSeconds); }

}  // namespace tavlink
