/*
 * Ends bindings: releaseOrTakeOverDevice chooses between the holder's release and another client's
 * take-over, and unbindDevice ends one binding in a fixed order. It closes the device session,
 * runs the onUnbind and ClientDeauthorization hooks, releases the claimed interfaces, may pass the
 * device to the kernel, marks it Available, drops the binding and tells the holder, then, when
 * orderly, broadcasts the device info. unbindConnectionDevices does this for each binding of one
 * connection.
 */
#include "server/device_unbind.h"

#include <linux/usbdevice_fs.h>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"
#include "server/binding_list.h"
#include "server/client_authorization.h"
#include "server/device_manager.h"
#include "server/device_removal.h"
#include "server/device_snapshot.h"
#include "server/message_builders.h"
#include "server/requests/reply_budget.h"
#include "usb/device_engine.h"
#include "usb/nickname_lookup.h"

namespace tavlink {
namespace {

constexpr unsigned kReleasedInterfaces = 8;

// Releases interfaces 0 through 7 in turn and stops at the first release usbfs refuses, then marks
// the configuration unknown; without an engine or a usbfs handle nothing happens.
void releaseInterfaces(std::uint32_t address) {
    EnginePin engine = pinEngine(address);
    if (!engine) return;
    UsbfsHandle usbfs = engine->usbfs();
    if (!usbfs) return;
    for (unsigned i = 0; i < kReleasedInterfaces; ++i) {
        unsigned interface = i;
        if (usbfs->ioctl(USBDEVFS_RELEASEINTERFACE, &interface) != 0) break;
    }
    engine->setConfigurationValue(ManagedDevice::kUnknownConfiguration);
}

// Only the exact value "1" turns auto-attach on; an unset key falls back to the build profile's
// default.
bool autoAttachToKernel() {
    return getConfigString("AutoAttachToKernel", kBuildProfile.defaultAutoAttachToKernel).value_or("") == "1";
}

// The 4-byte little-endian payload is the reason, kUnboundTakenOver for a kick, else
// kUnboundReleased.
MessagePtr buildDeviceUnbound(std::uint32_t address, std::uint32_t reason) {
    MessagePtr message = ProtocolMessage::create(kMsgDeviceUnbound, 4);
    message->setDeviceAddress(address);
    ProtocolMessage::writeLe32(message->payload(), reason);
    return message;
}

}  // namespace

void releaseOrTakeOverDevice(std::uint16_t requester, std::uint32_t address) {
    std::optional<Binding> binding = findBindingOfDevice(address);
    if (!binding) return;
    if (binding->connectionId == requester) {
        // The holder's own request: an orderly unbind reported as released.
        unbindDevice(binding->id, true, false);
        return;
    }
    // A take-over unbinds unless OnDeviceKick is set and returns 0, in which case the binding
    // stays as it is.
    std::optional<std::string> command = getConfigRaw("OnDeviceKick");
    if (!command || runOnDeviceKick(*command, binding->id, requester) != 0) unbindDevice(binding->id, true, true);
}

void unbindDevice(std::uint16_t bindingId, bool orderly, bool kicked) {
    std::optional<Binding> binding = findBinding(bindingId);
    if (!binding) return;
    // Before any hook: nothing the holder asked for reaches the device from here on.
    endDeviceSession(*binding);
    const std::uint32_t address = binding->deviceAddress;
    const std::uint16_t holder = binding->connectionId;

    DeviceSnapshot device;
    // When the record is gone the snapshot stays default, so the hooks see zero ids and empty
    // strings.
    if (std::optional<DeviceSnapshot> copy = deviceSnapshot(address)) device = std::move(*copy);
    const DeviceInfoFields& info = device.info;
    std::string clientId;
    std::optional<std::string> peerIp;
    if (std::optional<ConnectionSnapshot> connection = connectionSnapshot(holder)) {
        clientId = connection->clientId;
        peerIp = clientIpText(connection->peerAddress);
    }
    std::string nickname = lookupNickname(address, info.vendorId, info.productId, info.serial);

    HookPairs pairs = {{"$SURPRISE_UNBOUND$", orderly ? "0" : "1"},
                       {"$CLIENT_ID$", clientId},
                       {"$CLIENT_IP$", peerIp.value_or("")},
                       {"$CONNECTION_ID$", std::to_string(holder)},
                       {"$NICKNAME$", nickname}};
    runDeviceEventHook("onUnbind", info.vendorId, info.productId, nullptr, &device.sysfsPath, address,
                       &info.descriptors, pairs);

    if (std::optional<std::string> command = getConfigRaw("ClientDeauthorization")) {
        DeauthorizationSubject subject;
        subject.vendorId = info.vendorId;
        subject.productId = info.productId;
        subject.clientId = clientId;
        subject.peerIp = peerIp;
        subject.serial = info.serial;
        subject.devicePath = device.sysfsPath;
        subject.nickname = nickname;
        runClientDeauthorization(*command, subject);
    }

    releaseInterfaces(address);

    if (autoAttachToKernel()) {
        int hook = runDeviceEventHook("onPassToKernel", info.vendorId, info.productId, nullptr, &device.sysfsPath, 0,
                                      nullptr, {});
        // A hook that took over or failed leaves the device where it is; any other result hands it
        // to the kernel's drivers.
        if (hook != kHookTookOver && hook != kHookFailed) passDeviceToKernel(address, device.sysfsPath);
    }

    setDeviceState(address, DeviceState::Available);
    removeBinding(bindingId);

    logInfo("Device %u [%04x:%04x] %sUNBOUND from connection %d", address, info.vendorId, info.productId,
            orderly ? "" : "SURPRISE ", holder);
    sendToConnection(holder, buildDeviceUnbound(address, kicked ? kUnboundTakenOver : kUnboundReleased));
    // A surprise unbind stops here: the device's removal announces its own device info afterwards.
    if (!orderly) return;

    DeviceInfoFields fields = info;
    fields.state = static_cast<std::uint8_t>(DeviceState::Available);
    // The broadcast shows the device Available with no holder and a port count of 0.
    fields.portCount = 0;
    MessagePtr message = buildDeviceInfoMessage(fields, nullptr, nullptr);
    broadcastMessage(*message);
}

void unbindConnectionDevices(std::uint16_t connectionId) {
    // Taken before the unbinds so the reply budget can still be forgotten afterwards; with no such
    // connection the bindings are unbound all the same.
    const std::optional<ConnectionRef> connection = connectionRef(connectionId);
    for (std::uint16_t id : bindingIdsOfConnection(connectionId)) unbindDevice(id, true, false);
    if (connection) forgetReplyBudgetOf(*connection);
}

}  // namespace tavlink
