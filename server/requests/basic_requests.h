/*
 * Declarations of the simple request handlers and of the call that enters them into a
 * HandlerTable.
 */
#pragma once
#include <cstdint>

#include "net/wire/handler_table.h"

namespace tavlink {

// 2 -> 17 (echo), 10 -> 11 (all-zero header), 33 -> 34 (12 zero bytes),
// 15 keep-alive (no reply), 68 ignored.
void handleEchoRequest(std::uint16_t connectionId, const ProtocolMessage& message);
void handleEmptyRequest(std::uint16_t connectionId, const ProtocolMessage& message);
void handleZeroStatusRequest(std::uint16_t connectionId, const ProtocolMessage& message);
void handleKeepAlive(std::uint16_t connectionId, const ProtocolMessage& message);
void handleNoOpRequest(std::uint16_t connectionId, const ProtocolMessage& message);

// Enters all five handlers, each dispatched on the receiver.
void registerBasicRequestHandlers(HandlerTable& table);

}  // namespace tavlink
