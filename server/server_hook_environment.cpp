/*
 * Answers the hooks' questions about clients, bindings and devices from the live server state, and
 * carries out the few actions hooks may take. Each lookup returns nullopt when its subject is
 * gone, so a hook sees either a full record or none. The single static instance is registered with
 * setHookEnvironment at start-up.
 */
#include "server/server_hook_environment.h"

#include <cstring>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "runtime/text_helpers.h"
#include "server/binding_list.h"
#include "server/device_snapshot.h"
#include "usb/device_control.h"
#include "usb/hub_ports.h"
#include "usb/nickname_lookup.h"

namespace tavlink {

std::optional<HookClientInfo> ServerHookEnvironment::clientInfo(std::uint16_t connectionId) {
    // A connection that has already left yields no snapshot, and so no info.
    auto connection = connectionSnapshot(connectionId);
    if (!connection) return std::nullopt;
    HookClientInfo info;
    info.clientId = connection->clientId;
    info.hostname = connection->clientHost;
    info.ipText = addressToText(connection->peerAddress);
    // The address text is cut to at most 63 characters; a longer one keeps its first 63.
    if (info.ipText && info.ipText->size() > 63) info.ipText->resize(63);
    return info;
}

std::optional<HookBindingInfo> ServerHookEnvironment::bindingInfo(std::uint16_t bindingId) {
    std::optional<Binding> binding = findBinding(bindingId);
    if (!binding) return std::nullopt;
    return HookBindingInfo{binding->deviceAddress, binding->connectionId};
}

std::optional<HookDeviceInfo> ServerHookEnvironment::deviceInfo(std::uint32_t address) {
    std::optional<DeviceSnapshot> device = deviceSnapshot(address);
    if (!device) return std::nullopt;
    HookDeviceInfo info;
    info.vendorId = device->info.vendorId;
    info.productId = device->info.productId;
    info.serial = device->info.serial;
    info.devicePath = device->sysfsPath;
    // The nickname comes from the address together with the ids and serial just copied, so it is
    // looked up last.
    info.nickname = lookupNickname(address, info.vendorId, info.productId, info.serial);
    return info;
}

void ServerHookEnvironment::sendUserText(std::uint16_t connectionId, std::string_view text) {
    // One byte more than the text, for its terminator; memcpy writes only the text's own bytes.
    auto message = ProtocolMessage::create(kMsgUserText, static_cast<std::uint32_t>(text.size() + 1));
    std::memcpy(message->payload(), text.data(), text.size());
    sendToConnection(connectionId, std::move(message));
}

int ServerHookEnvironment::syncSetConfig(std::uint32_t address, int configuration) {
    return tavlink::syncSetConfig(address, configuration);
}

int ServerHookEnvironment::switchHubPortPower(std::uint32_t address, bool on) {
    return tavlink::switchHubPortPower(address, on);
}

void installServerHookEnvironment() {
    // Static so that the pointer handed over stays valid until endFinal sets the environment back
    // to nullptr.
    static ServerHookEnvironment environment;
    setHookEnvironment(&environment);
}

}  // namespace tavlink
