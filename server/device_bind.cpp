/*
 * Carries out one bind on the DeviceManager thread. It checks snapshots of the device and
 * connection and runs the onBind hook. When ClientAuthorization is configured, it runs that
 * command with the password the connection gave, then captures the device. On success it records a
 * Binding, marks the device Bound, answers the binder and broadcasts the new holder. Failures from
 * authorization or capture are answered with their code and logged; the earlier checks drop the
 * request without any answer. refuseBind answers requests that will not be carried out, and
 * takeDevicePassword consumes the stored password.
 */
#include "server/device_bind.h"

#include <algorithm>
#include <vector>

#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/connection/id_counter.h"
#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/logger.h"
#include "server/binding_list.h"
#include "server/client_authorization.h"
#include "server/device_snapshot.h"
#include "server/message_builders.h"
#include "usb/device_control.h"
#include "usb/nickname_lookup.h"

namespace tavlink {
namespace {

// An empty range counts as all zero.
bool allZero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

void sendBindResult(std::uint16_t connectionId, const DeviceSnapshot& device, int result) {
    const DeviceInfoFields& info = device.info;
    sendToConnection(connectionId,
                     buildBindResultMessage(info.address, deviceSpeedOr2(info.address), info.descriptors.data(),
                                            info.descriptors.size(), info.serial, info.product, result));
}

// Starts from the bind-time snapshot but takes port and parent hub fields from a fresh snapshot
// when the device is still listed. It forces the Bound state and clears the container id and port
// count.
void announceBound(const DeviceSnapshot& device, const Binding& binding) {
    DeviceHolder holder;
    holder.clientId = binding.clientId;
    if (std::optional<ConnectionSnapshot> connection = connectionSnapshot(binding.connectionId)) {
        std::array<std::uint8_t, 16> uuid;
        std::copy(std::begin(connection->uuid), std::end(connection->uuid), uuid.begin());
        holder.uuid = uuid;
        holder.peerAddress = connection->peerAddress;
        holder.clientHost = connection->clientHost;
    }
    DeviceInfoFields fields = device.info;
    if (std::optional<DeviceSnapshot> now = deviceSnapshot(fields.address)) {
        fields.port = now->info.port;
        fields.parentHubAddress = now->info.parentHubAddress;
        fields.parentHubContainerId = now->info.parentHubContainerId;
        fields.parentHubContainerIdEnd = now->info.parentHubContainerIdEnd;
    }
    fields.state = static_cast<std::uint8_t>(DeviceState::Bound);
    fields.containerId = {};
    fields.containerIdEnd = 0;
    fields.portCount = 0;
    MessagePtr info = buildDeviceInfoMessage(fields, &holder, nullptr);
    broadcastMessage(*info);
}

}  // namespace

// Removes every entry for the address. With several entries, the password of the last one in list
// order is returned. A missing connection or password list gives "".
std::string takeDevicePassword(std::uint16_t connectionId, std::uint32_t address) {
    std::string password;
    withConnection(connectionId, [&](Connection& connection) {
        if (!connection.devicePasswords) return;
        connection.devicePasswords->withLock([&](auto& items) {
            for (auto it = items.begin(); it != items.end();) {
                if (it->deviceAddress == address) {
                    password = std::move(it->password);
                    it = items.erase(it);
                } else {
                    ++it;
                }
            }
        });
    });
    return password;
}

bool refuseBind(std::uint16_t connectionId, std::uint32_t address) {
    std::optional<DeviceSnapshot> device = deviceSnapshot(address);
    // Unlisted devices, hubs and already bound devices are left unanswered.
    if (!device || device->info.isHub() || device->info.state == static_cast<std::uint8_t>(DeviceState::Bound)) {
        return false;
    }
    sendBindResult(connectionId, *device, kBindError);
    return true;
}

void bindDevice(std::uint16_t connectionId, std::uint32_t address) {
    std::optional<DeviceSnapshot> device = deviceSnapshot(address);
    if (!device) return;
    std::optional<ConnectionSnapshot> connection = connectionSnapshot(connectionId);
    // These checks return without a bind result: device or connection gone, connection closing,
    // device bound or a hub, vendor 0, empty or all-zero descriptors, no sysfs path, or an
    // all-zero peer address.
    if (!connection || connection->closing) return;
    const DeviceInfoFields& info = device->info;
    if (info.state == static_cast<std::uint8_t>(DeviceState::Bound)) return;
    if (info.isHub()) return;
    // Reading the raw bytes makes an unset sockaddr_storage count as having no peer.
    const auto* peerBytes = reinterpret_cast<const std::uint8_t*>(&connection->peerAddress);
    if (info.vendorId == 0 || allZero(info.descriptors.data(), info.descriptors.size()) ||
        device->sysfsPath.empty() || allZero(peerBytes, sizeof(connection->peerAddress))) {
        return;
    }

    std::optional<std::string> peerIp = clientIpText(connection->peerAddress);
    std::string nickname = lookupNickname(address, info.vendorId, info.productId, info.serial);
    std::string clientId = getConnectionClientId(connectionId).value_or("");
    HookPairs pairs = {{"$CLIENT_ID$", clientId},
                       {"$CLIENT_IP$", peerIp.value_or("")},
                       {"$CLIENT_HOSTNAME$", connection->clientHost},
                       {"$CONNECTION_ID$", std::to_string(connectionId)},
                       {"$NICKNAME$", nickname},
                       {"$SERIAL$", info.serial},
                       {"$PRODUCT$", info.product}};
    // Runs before authorization, so the hook also fires for binds that are then refused.
    runDeviceEventHook("onBind", info.vendorId, info.productId, nullptr, &device->sysfsPath, address,
                       &info.descriptors, pairs);

    std::optional<std::string> passwordClientId;
    int result;
    if (std::optional<std::string> command = getConfigRaw("ClientAuthorization")) {
        // The password is consumed only when a command is configured; otherwise it stays with the
        // connection.
        DevicePasswordParts password = splitDevicePassword(takeDevicePassword(connectionId, address));
        passwordClientId = password.clientId;
        AuthorizationSubject subject;
        subject.vendorId = info.vendorId;
        subject.productId = info.productId;
        // A client id taken from the password tail replaces the connection's, both here and in the
        // Binding.
        subject.clientId = passwordClientId.value_or(clientId);
        subject.peerIp = peerIp;
        subject.serial = info.serial;
        subject.secret = password.secret;
        subject.devicePath = device->sysfsPath;
        subject.nickname = nickname;
        // Counts the bindings the connection held before this one.
        subject.bindingsHeld = bindingCountOf(connectionId);
        subject.clientHost = connection->clientHost;
        subject.address = address;
        result = runClientAuthorization(*command, subject);
        // The device is captured only after the command authorizes the bind.
        if (result == kBindOk) result = captureDevice(address, connectionId);
    } else {
        result = captureDevice(address, connectionId);
    }

    if (result != kBindOk) {
        sendBindResult(connectionId, *device, result);
        logError("Error binding device %u [%04x:%04x] to connection %u, %s", address, info.vendorId, info.productId,
                 connectionId, bindResultName(result));
        return;
    }

    Binding binding;
    binding.id = takeId(bindingIdInUse);
    binding.connectionId = connectionId;
    binding.deviceAddress = address;
    // This is kBoundSinceUnknown when the clock cannot be read.
    binding.boundSince = monotonicSecondsNow();
    binding.clientId = passwordClientId ? *passwordClientId : getConnectionClientId(connectionId).value_or("");
    // Cut to 63 characters, so a long connection client id fits the Binding's limit.
    if (binding.clientId.size() > kClientIdMax) binding.clientId.resize(kClientIdMax);
    addBinding(binding);
    setDeviceState(address, DeviceState::Bound);
    logInfo("Device %u [%04x:%04x] BOUND to connection %u", address, info.vendorId, info.productId, connectionId);
    // The binder gets its result before the broadcast that names it as holder.
    sendBindResult(connectionId, *device, kBindOk);
    announceBound(*device, binding);
}

}  // namespace tavlink
