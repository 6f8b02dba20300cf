/*
 * Handles a client's request to stop ignoring a device, named by the payload's text up to its
 * first NUL. An OnDeviceUnignore hook, when configured, may veto the request.
 */
#include "net/unignore_request.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "net/message_types.h"
#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "usb/device_announcements.h"

namespace tavlink {
namespace {

std::optional<std::string_view> textUpToNul(const ProtocolMessage& message) {
    const auto* text = reinterpret_cast<const char*>(message.payload());
    std::size_t length = message.payloadLength();
    const void* nul = std::memchr(text, '\0', length);
    // A payload without a NUL is dropped unanswered; an empty text, NUL first, still goes on.
    if (!nul) return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(static_cast<const char*>(nul) - text));
}

}  // namespace

void handleUnignoreDevice(std::uint16_t connectionId, const ProtocolMessage& message) {
    std::optional<std::string_view> text = textUpToNul(message);
    if (!text) return;
    // With no hook configured the device is unignored directly; with one, any answer but
    // kHookAllow drops the request silently.
    if (std::optional<std::string> hook = getConfigString("OnDeviceUnignore")) {
        if (runOnDeviceUnignore(*hook, connectionId, *text) != kHookAllow) return;
    }
    unignoreDevice(*text);
}

void registerUnignoreHandler(HandlerTable& table) { table.set(kMsgUnignoreDevice, handleUnignoreDevice); }

}  // namespace tavlink
