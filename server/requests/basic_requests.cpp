#include "server/requests/basic_requests.h"

#include <chrono>

#include "net/connection_manager.h"
#include "net/message_types.h"

namespace tavlink {

void handleEchoRequest(std::uint16_t connectionId, const ProtocolMessage& message) {
    auto reply = ProtocolMessage::createReply(message, kMsgEchoReply, 0);
    sendToConnection(connectionId, std::move(reply));
}

void handleEmptyRequest(std::uint16_t connectionId, const ProtocolMessage&) {
    sendToConnection(connectionId, ProtocolMessage::create(kMsgEmptyReply, 0));
}

void handleZeroStatusRequest(std::uint16_t connectionId, const ProtocolMessage& message) {
    auto reply = ProtocolMessage::createReply(message, kMsgZeroStatusReply, 12);
    sendToConnection(connectionId, std::move(reply));
}

void handleKeepAlive(std::uint16_t connectionId, const ProtocolMessage&) {
    withConnection(connectionId, [](Connection& connection) { connection.markActive(); });
}

void handleNoOpRequest(std::uint16_t, const ProtocolMessage&) {}

void registerBasicRequestHandlers(HandlerTable& table) {
    table.set(kMsgEcho, handleEchoRequest);
    table.set(kMsgEmptyRequest, handleEmptyRequest);
    table.set(kMsgKeepAlive, handleKeepAlive);
    table.set(kMsgZeroStatusRequest, handleZeroStatusRequest);
    table.set(kMsgIgnoredRequest, handleNoOpRequest);
}

}  // namespace tavlink
