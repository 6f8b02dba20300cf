/*
 * Builds fixed request and expected-reply pairs for transfer tests and drives them over a
 * ProtocolClient. roundTrips sends one request at a time, while inFlight keeps up to depth
 * requests outstanding. Each request carries its sequence number in context[0], and a reply passes
 * only if it has the expected type, echoes that number and has the expected payload length.
 */
#include "tests/support/steady_transfers.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>

#include "net/wire/message_types.h"
#include "tests/support/device_request_payloads.h"

namespace tavlink::test {
namespace {

ClientMessage addressed(std::uint8_t type, Bytes payload, std::uint32_t deviceAddress) {
    ClientMessage m = ClientMessage::of(type, std::move(payload));
    m.deviceAddress = deviceAddress;
    return m;
}

}  // namespace

std::vector<SteadyTransfer> steadyTransfers(std::uint32_t address) {
    // A standard setup packet: bmRequestType 0x80 (device to host), bRequest 6 (GET_DESCRIPTOR),
    // wValue 0x0100 (device descriptor), wIndex 0, wLength 18.
    const Bytes getDescriptor{0x80, 6, 0, 1, 0, 0, 18, 0};
    // Expected reply payloads: 16 bytes ahead of the 18 descriptor bytes for control, 4 bytes plus
    // the 512 data bytes for bulk IN, and 4 alone for bulk OUT.
    return {
        {"control IN", addressed(kMsgControlTransfer, controlPayload(0, 0, getDescriptor), address),
         kMsgControlTransferResult, 16 + 18},
        {"bulk IN", addressed(kMsgBulkTransfer, bulkPayload(0x81, 0, USBDEVFS_URB_TYPE_BULK, 512), address),
         kMsgBulkTransferResult, 4 + 512},
        {"bulk OUT",
         addressed(kMsgBulkTransfer, bulkPayload(0x02, 0, USBDEVFS_URB_TYPE_BULK, 512, Bytes(512, 0x5a)), address),
         kMsgBulkTransferResult, 4},
    };
}

SteadyTransfer bulkTransfer(const char* name, std::uint32_t address, bool in, std::uint32_t size) {
    Bytes payload = in ? bulkPayload(0x81, 0, USBDEVFS_URB_TYPE_BULK, size)
                       : bulkPayload(0x02, 0, USBDEVFS_URB_TYPE_BULK, size, Bytes(size, 0x5a));
    // Widened before the addition so a size near the uint32 limit cannot wrap; for an IN of 1024
    // bytes the reply payload is 1028, and an OUT reply is 4 whatever the size.
    return {name, addressed(kMsgBulkTransfer, std::move(payload), address), kMsgBulkTransferResult,
            in ? 4 + std::size_t{size} : 4};
}

bool inFlight(ProtocolClient& client, const SteadyTransfer& transfer, std::uint32_t count, std::uint32_t depth) {
    ClientMessage request = transfer.request;
    std::uint32_t sent = 0;
    auto sendNext = [&] {
        // The post-increment numbers the requests 0, 1, 2 and so on, in the order they go out.
        request.context[0] = sent++;
        return client.send(request);
    };
    // With count 3 and depth 8 only 3 go out here; with count 10 and depth 4, requests 0 to 3 do.
    while (sent < std::min(count, depth)) {
        if (!sendNext()) return false;
    }
    for (std::uint32_t answered = 0; answered < count; ++answered) {
        std::optional<ClientMessage> reply = client.receiveType(transfer.replyType, std::chrono::seconds(20));
        // Replies must come in submission order, since answered must match the echoed number.
        if (!reply || reply->context[0] != answered || reply->payload.size() != transfer.replyPayload) return false;
        // Each reply frees one slot: with count 10 and depth 4, request 4 follows reply 0, request
        // 9 follows reply 5, and replies 6 to 9 send nothing.
        if (sent < count && !sendNext()) return false;
    }
    return true;
}

bool roundTrips(ProtocolClient& client, const SteadyTransfer& transfer, std::uint32_t count,
                std::vector<double>* samples) {
    using Clock = std::chrono::steady_clock;
    ClientMessage request = transfer.request;
    for (std::uint32_t i = 0; i < count; ++i) {
        request.context[0] = i;
        const auto start = Clock::now();
        if (!client.send(request)) return false;
        std::optional<ClientMessage> reply = client.receiveType(transfer.replyType, std::chrono::seconds(20));
        if (!reply || reply->context[0] != i || reply->payload.size() != transfer.replyPayload) return false;
        // The timer spans the send and the checked reply, so each sample is a whole round trip in
        // microseconds; a failed one records nothing.
        if (samples) samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

}  // namespace tavlink::test
