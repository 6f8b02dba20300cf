/*
 * Handlers for requests that are answered or absorbed at once, with no device work: echo, an empty
 * reply, a zero status, keep-alive, and one type that is accepted and ignored. Each runs on the
 * receiver thread.
 */
#include "server/requests/basic_requests.h"

#include <chrono>

#include "net/connection/connection_list.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"

namespace tavlink {

void handleEchoRequest(std::uint16_t connectionId, const ProtocolMessage& message) {
    auto reply = ProtocolMessage::createReply(message, kMsgEchoReply, 0);
    sendToConnection(connectionId, std::move(reply));
}

void handleEmptyRequest(std::uint16_t connectionId, const ProtocolMessage&) {
    // Built with create rather than createReply, so nothing is taken over from the request.
    sendToConnection(connectionId, ProtocolMessage::create(kMsgEmptyReply, 0));
}

void handleZeroStatusRequest(std::uint16_t connectionId, const ProtocolMessage& message) {
    // The reply has 12 payload bytes, echoing the request's context as createReply does.
    auto reply = ProtocolMessage::createReply(message, kMsgZeroStatusReply, 12);
    sendToConnection(connectionId, std::move(reply));
}

void handleKeepAlive(std::uint16_t connectionId, const ProtocolMessage&) {
    // Keep-alive only marks the connection active; no reply is sent.
    withConnection(connectionId, [](Connection& connection) { connection.markActive(); });
}

// Registered so this type is consumed silently rather than left without a handler.
void handleNoOpRequest(std::uint16_t, const ProtocolMessage&) {}

// None of these can block: they run on the receiver.
void registerBasicRequestHandlers(HandlerTable& table) {
    table.set(kMsgEcho, handleEchoRequest, Dispatch::Receiver);
    table.set(kMsgEmptyRequest, handleEmptyRequest, Dispatch::Receiver);
    table.set(kMsgKeepAlive, handleKeepAlive, Dispatch::Receiver);
    table.set(kMsgZeroStatusRequest, handleZeroStatusRequest, Dispatch::Receiver);
    table.set(kMsgIgnoredRequest, handleNoOpRequest, Dispatch::Receiver);
}

}  // namespace tavlink
