#include "server/requests/ignore_request.h"

#include <cstring>
#include <memory>

#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/wire/message_types.h"
#include "runtime/logger.h"
#include "server/device_manager.h"
#include "server/device_removal.h"
#include "usb/ignored_device_entries.h"

namespace tavlink {
namespace {

constexpr std::uint32_t kIdsLength = 4;
constexpr std::uint32_t kSerialOffset = 5;
constexpr std::uint32_t kIgnoreSerialField = 128;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool connectionGoing(std::uint16_t connectionId) {
    bool going = true;
    withConnection(connectionId, [&](Connection& connection) { going = connection.closing; });
    return going;
}

}  // namespace

std::optional<IgnoreRequest> parseIgnoreRequest(const ProtocolMessage& message) {
    const std::uint32_t length = message.payloadLength();
    if (length < kIdsLength) return std::nullopt;
    const std::uint8_t* p = message.payload();
    IgnoreRequest request;
    request.vendorId = le16(p);
    request.productId = le16(p + 2);
    if (length >= kSerialOffset + kIgnoreSerialField && p[4] != 0) {
        const char* text = reinterpret_cast<const char*>(p + kSerialOffset);
        std::string serial(text, ::strnlen(text, kIgnoreSerialMax));
        if (!isAcceptableIgnoreSerial(serial)) {
            logWarning("Not ignoring device %04x:%04x: its serial cannot be stored", request.vendorId,
                       request.productId);
            return std::nullopt;
        }
        if (!serial.empty()) request.serial = std::move(serial);
    }
    return request;
}

void handleIgnoreDevice(std::uint16_t connectionId, const ProtocolMessage& message) {
    std::optional<IgnoreRequest> request = parseIgnoreRequest(message);
    if (!request) return;
    // Refused here, before the hook and the job: a client that keeps asking costs one look at the list each time.
    if (ignoredDevicesFull(request->vendorId, request->productId, request->serial)) return;
    auto job = std::make_shared<DeviceManagerJob>();
    job->type = kJobIgnoreDevice;
    job->connectionId = connectionId;
    std::optional<ConnectionRef> requester = connectionRef(connectionId);
    if (!requester) return;
    job->connectionSerial = requester->serial;
    job->vendorId = request->vendorId;
    job->productId = request->productId;
    job->serial = std::move(request->serial);
    deviceManager().postDeviceManagerJob(job, [connectionId] { return connectionGoing(connectionId); });
}

void registerIgnoreRequestHandler(HandlerTable& table) { table.set(kMsgIgnoreDevice, handleIgnoreDevice); }

}  // namespace tavlink
