/*
 * Takes a device name off the ignore list when a client asks, after an optional configured hook
 * gets to veto it; nothing is sent back either way.
 */
#include "server/requests/unignore_request.h"

#include <optional>
#include <string>

#include "net/wire/client_text.h"
#include "net/wire/message_types.h"
#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "server/device_announcements.h"

namespace tavlink {

void handleUnignoreDevice(std::uint16_t connectionId, const ProtocolMessage& message) {
    std::string text;
    // A payload whose text cannot be read ends the request here.
    if (!payloadText(message.payload(), message.payloadLength(), text)) return;
    if (std::optional<std::string> hook = getConfigString("OnDeviceUnignore")) {
        // Any hook result other than kHookAllow keeps the device ignored.
        if (runOnDeviceUnignore(*hook, connectionId, text) != kHookAllow) return;
    }
    unignoreDevice(text);
}

void registerUnignoreHandler(HandlerTable& table) { table.set(kMsgUnignoreDevice, handleUnignoreDevice); }

}  // namespace tavlink
