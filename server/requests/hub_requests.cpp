#include "server/requests/hub_requests.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "net/connection/work_in_flight.h"
#include "runtime/logger.h"
#include "server/binding_list.h"
#include "usb/hub_ports.h"

namespace tavlink {
namespace {

constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kClassType = 0x20;

// The hub request's user data: the reply and, for 59, its OUT data copy.
struct PendingHubReply {
    MessagePtr reply;
    ConnectionRef requester;
    std::vector<std::uint8_t> outData;
    // Released with the record, after the answer is queued.
    WorkInFlight work;
};

std::shared_ptr<PendingHubReply> pendingHubReply(std::uint16_t connectionId, const ProtocolMessage& request,
                                                 std::uint8_t replyType, std::uint32_t payloadLength) {
    auto pending = std::make_shared<PendingHubReply>();
    pending->reply = ProtocolMessage::createReply(request, replyType, payloadLength);
    pending->requester = connectionRef(connectionId).value_or(ConnectionRef{});
    pending->work = WorkInFlight::of(connectionId);
    return pending;
}

void finishHubReply(std::int32_t result, UserData userData) {
    auto pending = std::static_pointer_cast<PendingHubReply>(userData);
    if (!pending || !pending->reply) return;
    ProtocolMessage::writeLe32(pending->reply->payload(), static_cast<std::uint32_t>(result));
    pending->outData.clear();
    sendToConnection(pending->requester, std::move(pending->reply));
}

// Answers on the handler's own thread a request that is not carried out.
void refuse(const std::shared_ptr<PendingHubReply>& pending, std::int32_t result) {
    finishHubReply(result, pending);
}

void logRefused(std::uint8_t type, std::uint32_t address, std::uint16_t connectionId) {
    logWarning("Refusing request (type %u) for device %u from connection %u, which does not hold the device", type,
               address, connectionId);
}

// What a request is admitted under: the generation of the requester's binding
// of the device it names, 0 when nobody holds it; none (answered -19) when
// another connection holds it.
std::optional<std::uint64_t> admittedUnder(std::uint16_t connectionId, std::uint32_t address, std::uint8_t type,
                                           const std::shared_ptr<PendingHubReply>& pending) {
    std::optional<Binding> binding = findBindingOfDevice(address);
    if (!binding) return 0;
    if (binding->connectionId == connectionId) return binding->generation;
    logRefused(type, address, connectionId);
    refuse(pending, -19);
    return std::nullopt;
}

// The same question on the hub worker, right before the hub is asked: the
// device may have changed hands since, and a port may hold another device by
// now. The device named must still be held under the binding it was admitted
// under (or by nobody); any other on the port must not be another's.
// A requester that is gone reaches nothing: a later connection may have its id.
DeviceReachCheck reachCheck(const ConnectionRef& requester, std::uint8_t type, std::uint64_t admitted) {
    return [requester, type, admitted](std::uint32_t address, bool named) {
        if (!connectionListed(requester)) return false;
        const std::uint16_t connectionId = requester.id;
        std::optional<Binding> binding = findBindingOfDevice(address);
        bool reachable = !binding || binding->connectionId == connectionId;
        if (named && admitted != 0 && (!binding || binding->generation != admitted)) reachable = false;
        if (!reachable) logRefused(type, address, connectionId);
        return reachable;
    };
}

// False when the request was answered: -16 when too many hub workers run
// already, -19 once the server is stopping.
bool started(std::function<void()> work, const std::shared_ptr<PendingHubReply>& pending,
             std::uint16_t connectionId) {
    switch (startHubWorker(std::move(work))) {
        case HubWorkerStart::Started:
            return true;
        case HubWorkerStart::Busy:
            logWarning("Refusing hub request from connection %u: %d hub requests are in progress", connectionId,
                       kMaxHubWorkers);
            refuse(pending, -EBUSY);
            return false;
        case HubWorkerStart::Stopped:
            refuse(pending, -19);
            return false;
    }
    return false;
}

}  // namespace

void onPortStatusDone(std::int32_t result, UserData userData) { finishHubReply(result, std::move(userData)); }
void onPortPowerDone(std::int32_t result, UserData userData) { finishHubReply(result, std::move(userData)); }
void onHubControlDone(std::int32_t result, UserData userData) { finishHubReply(result, std::move(userData)); }

void handleGetPortStatus(std::uint16_t connectionId, const ProtocolMessage& message) {
    auto pending = pendingHubReply(connectionId, message, kMsgPortStatusResult, 6);
    std::optional<std::uint64_t> admitted = admittedUnder(connectionId, message.deviceAddress(), message.type(), pending);
    if (!admitted) return;
    PortStatusRequest request;
    request.deviceAddress = message.deviceAddress();
    request.status = pending->reply->payload() + 4;
    request.callback = onPortStatusDone;
    request.userData = pending;
    request.mayReach = reachCheck(pending->requester, message.type(), *admitted);
    started([request = std::move(request)]() mutable { hubPortStatusWorker(std::move(request)); }, pending,
            connectionId);
}

void handleSetPortPower(std::uint16_t connectionId, const ProtocolMessage& message) {
    auto pending = pendingHubReply(connectionId, message, kMsgPortPowerResult, 4);
    if (message.payloadLength() < 4) {
        logWarning("Malformed request (type %u, %u payload bytes) for device %u from connection %u", message.type(),
                   message.payloadLength(), message.deviceAddress(), connectionId);
        refuse(pending, -EINVAL);
        return;
    }
    std::optional<std::uint64_t> admitted = admittedUnder(connectionId, message.deviceAddress(), message.type(), pending);
    if (!admitted) return;
    PortPowerRequest request;
    request.deviceAddress = message.deviceAddress();
    request.on = message.payload()[0] != 0;
    request.callback = onPortPowerDone;
    request.userData = pending;
    request.mayReach = reachCheck(pending->requester, message.type(), *admitted);
    started([request = std::move(request)]() mutable { hubPortPowerWorker(std::move(request)); }, pending,
            connectionId);
}

void handleHubControl(std::uint16_t connectionId, const ProtocolMessage& message) {
    const std::uint8_t* payload = message.payload();
    const std::uint64_t size = message.payloadLength();
    const bool fixed = size >= 8;
    const std::uint8_t bmRequestType = fixed ? payload[0] : 0;
    const bool in = bmRequestType & 0x80;
    const std::uint16_t wLength = fixed ? static_cast<std::uint16_t>(payload[6] | payload[7] << 8) : 0;
    auto pending = pendingHubReply(connectionId, message, kMsgHubControlResult, 4 + (in ? wLength : 0));
    if (!fixed || (!in && size < 8 + std::uint64_t{wLength})) {
        logWarning("Malformed request (type %u, %u payload bytes) for device %u from connection %u", message.type(),
                   message.payloadLength(), message.deviceAddress(), connectionId);
        refuse(pending, -EINVAL);
        return;
    }
    // Only hub class requests: a standard request could reconfigure or readdress the hub under the host.
    if ((bmRequestType & kTypeMask) != kClassType) {
        logWarning("Refusing hub request 0x%02x 0x%02x for device %u from connection %u: not a hub class request",
                   bmRequestType, payload[1], message.deviceAddress(), connectionId);
        refuse(pending, -EINVAL);
        return;
    }
    std::optional<std::uint64_t> admitted = admittedUnder(connectionId, message.deviceAddress(), message.type(), pending);
    if (!admitted) return;
    if (!in) pending->outData.assign(payload + 8, payload + 8 + wLength);

    HubControlRequest request;
    request.deviceAddress = message.deviceAddress();
    request.bmRequestType = bmRequestType;
    request.bRequest = payload[1];
    request.wValue = static_cast<std::uint16_t>(payload[2] | payload[3] << 8);
    request.wIndex = static_cast<std::uint16_t>(payload[4] | payload[5] << 8);
    request.wLength = wLength;
    request.outData = in ? nullptr : pending->outData.data();
    request.inData = in ? pending->reply->payload() + 4 : nullptr;
    request.callback = onHubControlDone;
    request.userData = pending;
    // The devices behind a port it changes are checked there, on both halves of a USB 3 hub.
    request.mayReach = reachCheck(pending->requester, message.type(), *admitted);
    started([request = std::move(request)]() mutable { hubControlWorker(std::move(request)); }, pending,
            connectionId);
}

void handleClaimPort(std::uint16_t, const ProtocolMessage& message) { claimDevicePort(message.deviceAddress()); }

void handleReleasePort(std::uint16_t, const ProtocolMessage& message) {
    releaseDevicePort(message.deviceAddress());
}

void registerHubRequestHandlers(HandlerTable& table) {
    table.set(kMsgGetPortStatus, handleGetPortStatus);
    table.set(kMsgSetPortPower, handleSetPortPower);
    table.set(kMsgHubControl, handleHubControl);
    table.set(kMsgClaimPort, handleClaimPort);
    table.set(kMsgReleasePort, handleReleasePort);
}

}  // namespace tavlink
