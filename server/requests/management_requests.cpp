#include "server/requests/management_requests.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "net/wire/client_text.h"
#include "net/connection/connection_list.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "runtime/config_keys.h"
#include "runtime/config_store.h"
#include "runtime/driver_autoprobe.h"
#include "runtime/event_hooks.h"
#include "runtime/limits.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"
#include "runtime/thread.h"
#include "usb/device_engine.h"

namespace tavlink {
namespace {

std::optional<std::string> requestText(const ProtocolMessage& message) {
    std::string text;
    if (!payloadText(message.payload(), message.payloadLength(), text)) {
        logWarning("Dropping request %d without a terminated text", message.type());
        return std::nullopt;
    }
    return text;
}

MessagePtr textReply(std::uint8_t type, const std::optional<std::string>& text) {
    std::string value = text.value_or("");
    auto reply = ProtocolMessage::create(type, static_cast<std::uint32_t>(value.size() + 1));
    std::memcpy(reply->payload(), value.data(), value.size());
    return reply;
}

std::string reverseClientsKey() {
    return getConfigString("SSLCert") ? "SSLReverseClients" : "ReverseClients";
}

unsigned reverseClientsPort() {
    return getConfigString("SSLCert") ? static_cast<unsigned>(getConfigInt("SSLReverseClientsPort", 7572))
                                      : static_cast<unsigned>(getConfigInt("ReverseClientsPort", 7573));
}

void refuseReverseClient(std::uint16_t connectionId, const std::string& item) {
    logWarning("Not adding reverse client \"%s\" from connection %u: the list already holds %zu entries",
               item.c_str(), connectionId, kMaxReverseClients);
}

void editReverseClients(std::uint16_t connectionId, const ProtocolMessage& message, bool add) {
    auto text = requestText(message);
    if (!text) return;
    std::string host = *text;
    if (std::size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    std::string item = host + ":" + std::to_string(reverseClientsPort());
    if (item.size() > kMaxListItem) item.resize(kMaxListItem);
    if (host.empty() || !storableClientText(item, true)) {
        logWarning("Refusing reverse client \"%s\" from connection %u", item.c_str(), connectionId);
        return;
    }
    const std::string key = reverseClientsKey();
    // A full list is refused before the hook runs, and again under the store
    // lock in case another client filled it meanwhile.
    std::string probe = getConfigRaw(key).value_or("");
    if (add && !appendListItem(probe, item, kMaxReverseClients)) {
        refuseReverseClient(connectionId, item);
        return;
    }
    const char* hookName = add ? "OnAddReverseClient" : "OnRemoveReverseClient";
    if (auto command = getConfigString(hookName)) {
        if (runClientHook(hookName, *command, connectionId) != kHookAllow) return;
    }
    bool stored = true;
    updateConfigProperty(key, [&](std::string& list) {
        if (add) {
            stored = appendListItem(list, item, kMaxReverseClients);
        } else {
            removeListItem(list, item);
        }
    });
    if (!stored) refuseReverseClient(connectionId, item);
}

}  // namespace

void handleForwardMessage(std::uint16_t, const ProtocolMessage& message) {
    if (message.payloadLength() < 16) return;
    std::optional<std::uint16_t> target;
    connectionList().withLock([&](auto& items) {
        for (auto& connection : items) {
            if (std::memcmp(connection->uuid, message.payload(), 16) == 0) {
                target = connection->id;
                return;
            }
        }
    });
    if (target) sendToConnection(*target, message.clone());
}

bool customEventKeyAllowed(std::string_view key) {
    const KnownConfigKey* known = findKnownConfigKey(key);
    if (!known) return false;
    // Only hooks that notify: onChangeNickname decides by its exit status, and
    // emptied (or shadowed for one device) it would let every change through.
    if (known->name == "onChangeNickname") return false;
    return known->kind == ConfigKeyKind::NotifyingHook || known->kind == ConfigKeyKind::DeviceHook;
}

void handleCustomEvent(std::uint16_t, const ProtocolMessage& message) {
    auto text = requestText(message);
    if (!text) return;
    std::size_t equals = text->find('=');
    if (equals == std::string::npos) return;
    std::string key = text->substr(0, equals);
    std::string value = text->substr(equals + 1);
    const bool remove = equalsIgnoreCase(value, "REMOVE");
    if ((!remove && !value.empty()) || !customEventKeyAllowed(key) || !storableClientText(key, false)) {
        logWarning("Not setting custom event \"%s=%s\". Please edit config.ini directly instead", key.c_str(),
                   value.c_str());
        return;
    }
    if (remove) {
        configStore().removeConfigProperty(key);
        logInfo("Removed custom event \"%s=%s\"", key.c_str(), value.c_str());
    } else if (!getConfigRaw(key) && configStore().entryCount() >= kMaxEntriesForCustomEvents) {
        logWarning("Not setting custom event \"%s=%s\": config.ini already holds %zu entries", key.c_str(),
                   value.c_str(), kMaxEntriesForCustomEvents);
    } else if (setConfigProperty(key, "")) {
        logInfo("Set custom event \"%s=%s\"", key.c_str(), value.c_str());
    }
}

void handleAddReverseClient(std::uint16_t connectionId, const ProtocolMessage& message) {
    editReverseClients(connectionId, message, true);
}

void handleRemoveReverseClient(std::uint16_t connectionId, const ProtocolMessage& message) {
    editReverseClients(connectionId, message, false);
}

void handleGetReverseClients(std::uint16_t connectionId, const ProtocolMessage&) {
    auto list = getConfigRaw(reverseClientsKey());
    auto reply = list ? textReply(kMsgReverseClients, list) : ProtocolMessage::create(kMsgReverseClients, 1);
    sendToConnection(connectionId, std::move(reply));
}

void handleGetIgnoredDevices(std::uint16_t connectionId, const ProtocolMessage&) {
    sendToConnection(connectionId, textReply(kMsgIgnoredDevices, getConfigString("IgnoredDevices", "424/ec00,424/7800")));
}

void handleGetIdleSeconds(std::uint16_t connectionId, const ProtocolMessage& message) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last{};
    withListedEngine(message.deviceAddress(), [&](DeviceEngine* engine) {
        if (engine) last = engine->lastOpTime();
    });
    std::int32_t seconds = INT32_MIN;
    if (last != Clock::time_point{}) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
        auto then = std::chrono::duration_cast<std::chrono::seconds>(last.time_since_epoch()).count();
        seconds = static_cast<std::int32_t>(now - then);
    }
    auto reply = ProtocolMessage::createReply(message, kMsgIdleSeconds, 4);
    ProtocolMessage::writeLe32(reply->payload(), static_cast<std::uint32_t>(seconds));
    sendToConnection(connectionId, std::move(reply));
}

void handleAutoprobeOff(std::uint16_t, const ProtocolMessage&) {
    setDriversAutoprobe('0');
    logInfo("Turned drivers_autoprobe OFF");
}

void handleAutoprobeOn(std::uint16_t, const ProtocolMessage&) {
    setDriversAutoprobe('1');
    logInfo("Turned drivers_autoprobe ON");
}

void registerManagementRequestHandlers(HandlerTable& table) {
    table.set(kMsgRenameServer, handleRenameServer);
    table.set(kMsgForward, handleForwardMessage);
    table.set(kMsgCustomEvent, handleCustomEvent);
    table.set(kMsgAddReverseClient, handleAddReverseClient);
    table.set(kMsgRemoveReverseClient, handleRemoveReverseClient);
    table.set(kMsgGetReverseClients, handleGetReverseClients);
    table.set(kMsgGetIgnoredDevices, handleGetIgnoredDevices);
    table.set(kMsgGetIdleSeconds, handleGetIdleSeconds);
    table.set(kMsgAutoprobeOff, handleAutoprobeOff);
    table.set(kMsgAutoprobeOn, handleAutoprobeOn);
}

}  // namespace tavlink
