#pragma once
// The client's USB requests on a bound device: each handler checks the
// request, prepares its reply and queues a DeviceOp whose completion fills the
// reply in and sends it. Only the connection holding the device's binding is
// served; every request gets exactly one reply.
#include <cstdint>

#include "net/wire/handler_table.h"
#include "runtime/limits.h"

namespace tavlink {

// The largest payload a reply may have so that its frame stays within the
// frame limit; IN lengths are cut to fit it.
inline constexpr std::uint64_t kMaxReplyPayload = ProtocolMessage::kMaxFrameSize - ProtocolMessage::kHeaderSize;
inline constexpr std::uint8_t kMaxRestoredInterfaces = 16;

void handleControlTransfer(std::uint16_t connectionId, const ProtocolMessage& message);  // 13 -> 14
// Keeps the request while the transfer runs: OUT data go to the device from it.
void handleBulkTransfer(std::uint16_t connectionId, MessagePtr message);                 // 18, 74 -> 19
void handleIsoTransfer(std::uint16_t connectionId, const ProtocolMessage& message);      // 36 -> 37
void handleIsoTransferCompact(std::uint16_t connectionId, const ProtocolMessage& message);  // 77 -> 76 or 37
void handleResetDevice(std::uint16_t connectionId, const ProtocolMessage& message);         // 22 -> 23
void handleResetRestoreDevice(std::uint16_t connectionId, const ProtocolMessage& message);  // 51 -> 23
void handleClearHalt(std::uint16_t connectionId, const ProtocolMessage& message);           // 26 -> 27
void handleResetEndpoint(std::uint16_t connectionId, const ProtocolMessage& message);       // 28 -> 29
void handleAbortEndpoint(std::uint16_t connectionId, const ProtocolMessage& message);       // 30 -> 31
void handleClearEndpoint(std::uint16_t connectionId, const ProtocolMessage& message);       // 50 -> 32
void handleAllocStreams(std::uint16_t connectionId, const ProtocolMessage& message);        // 70 -> 71
void handleFreeStreams(std::uint16_t connectionId, const ProtocolMessage& message);         // 72 -> 73

// The common body of 36 and 77; replyType 37 or 76.
void submitIsoTransfer(std::uint16_t connectionId, const ProtocolMessage& message, std::uint8_t replyType);

void registerDeviceRequestHandlers(HandlerTable& table);

}  // namespace tavlink
