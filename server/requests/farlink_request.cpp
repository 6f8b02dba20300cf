/*
 * Switches the Farlink service from the request's first payload byte; a request without that byte
 * is logged and dropped, with no reply.
 */
#include "server/requests/farlink_request.h"

#include "net/wire/message_types.h"
#include "net/services/network_server.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"

namespace tavlink {

void handleFarlinkEnable(std::uint16_t, const ProtocolMessage& message) {
    if (message.payloadLength() < 1) {
        logWarning("Dropping request %d without its switch byte", message.type());
        return;
    }
    const bool on = message.payload()[0] != 0;
    // Only switching on stores the setting here, and it does so before the service is started.
    if (on) setConfigProperty("Farlink", "1");
    serviceSetEnabled("Farlink", on);
}

void registerFarlinkRequestHandler(HandlerTable& table) { table.set(kMsgFarlinkEnable, handleFarlinkEnable); }

}  // namespace tavlink
