/*
 * Receiver-side handlers of device I/O requests: control, bulk and bulk-stream transfers,
 * isochronous transfers, resets, endpoint operations and stream allocation. Each handler checks
 * the payload size, checks that the requester holds the device's Binding, reserves through
 * reserveReplyBytes the bytes its pending reply will hold, then builds a DeviceOp whose userData
 * carries that pending state and queues it. The completion callbacks send the reply later. Every
 * failure is answered at once with a fixed-size reply: -22 for a malformed request, -19 when the
 * device is not held, -12 when the reservation fails. Each reply buffer has kReplyPrefix bytes
 * ahead of its payload and is zeroed where the transfer will not write.
 */
#include "server/requests/device_requests.h"

#include <algorithm>
#include <cstring>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"
#include "server/binding_list.h"
#include "server/requests/reply_budget.h"
#include "server/requests/transfer_completions.h"

namespace tavlink {
namespace {

constexpr std::size_t kReplyPrefix = ProtocolMessage::kFramePrefix + ProtocolMessage::kHeaderSize;

std::uint32_t payloadWord(const ProtocolMessage& message, std::size_t offset) {
    return ProtocolMessage::readLe32(message.payload() + offset);
}

// The comparison is done in 64 bits, so an offset plus a 32-bit length from the payload cannot
// wrap.
bool payloadHolds(const ProtocolMessage& message, std::uint64_t bytes) { return message.payloadLength() >= bytes; }

// Where a zero-copy reply may come from; none for a heap reply.
struct ZeroCopySource {
    // The default, disabled, gives a heap reply.
    bool enabled = false;
    std::uint8_t endpoint = 0;
    std::int32_t minimum = 0;
};

// A reply whose frame prefix, header and first zeroedPayload payload bytes are
// zero; the rest is filled in by the transfer, which zeroes what the device
// leaves out. It holds the request's reservation until it is freed.
MessagePtr transferReply(const ProtocolMessage& request, std::uint8_t type, std::uint32_t payloadLength,
                         const ZeroCopySource& source, std::uint64_t zeroedPayload, ReplyReservation reservation) {
    // Example: a bulk IN of 512 bytes has payloadLength 516, and the caller passes zeroedPayload
    // 4, so only the result word is zeroed here.
    const auto size = static_cast<std::uint32_t>(kReplyPrefix + payloadLength);
    std::unique_ptr<ReservedMessageBuffer> buffer;
    if (source.enabled) {
        buffer = std::make_unique<ReservedMessageBuffer>(
            std::make_unique<TransferMessageBuffer>(request.deviceAddress(), source.endpoint, size, source.minimum),
            std::move(reservation));
    } else {
        buffer = std::make_unique<ReservedMessageBuffer>(size, std::move(reservation));
    }
    std::memset(buffer->data(), 0, kReplyPrefix + zeroedPayload);
    auto reply = std::make_unique<ProtocolMessage>(std::move(buffer));
    reply->setType(type);
    reply->setPayloadLength(payloadLength);
    // The reply echoes the request's context, as createReply does for error replies.
    reply->copyContextFrom(request);
    return reply;
}

// The reply of a request that is not carried out: its fixed part only, the
// result at its usual place.
struct ReplyShape {
    std::uint8_t type;
    std::uint32_t payloadLength;
    std::size_t resultOffset;
};

MessagePtr errorReply(const ProtocolMessage& request, const ReplyShape& shape, std::int32_t result) {
    auto reply = ProtocolMessage::createReply(request, shape.type, shape.payloadLength);
    // The result is written in little-endian order at the shape's offset; the rest of the fixed
    // part comes from createReply.
    ProtocolMessage::writeLe32(reply->payload() + shape.resultOffset, static_cast<std::uint32_t>(result));
    return reply;
}

// What the request will hold while pending; none when that is past a bound,
// and the request is answered -12.
ReplyReservation reserveFor(std::uint16_t connectionId, const ProtocolMessage& request, const ReplyShape& shape,
                            std::uint64_t bytes) {
    // The reservation covers kPendingRequestOverhead plus the reply and data bytes that the caller
    // passes.
    ReplyReservation reservation = reserveReplyBytes(connectionId, kPendingRequestOverhead + bytes);
    if (!reservation) sendToConnection(connectionId, errorReply(request, shape, -12));
    return reservation;
}

void logMalformed(std::uint16_t connectionId, const ProtocolMessage& request) {
    logWarning("Malformed request (type %u, %u payload bytes) for device %u from connection %u", request.type(),
               request.payloadLength(), request.deviceAddress(), connectionId);
}

void answerMalformed(std::uint16_t connectionId, const ProtocolMessage& request, const ReplyShape& shape) {
    logMalformed(connectionId, request);
    sendToConnection(connectionId, errorReply(request, shape, -22));
}

// Only the connection that holds the device's binding may use it: the
// binding's generation, which its ops carry to the device, or none.
std::optional<std::uint64_t> heldByRequester(std::uint16_t connectionId, const ProtocolMessage& request) {
    std::optional<Binding> binding = findBindingOfDevice(request.deviceAddress());
    // Returns the Binding's generation, which the op carries, not just a yes or no.
    if (binding && binding->connectionId == connectionId) return binding->generation;
    logWarning("Refusing request (type %u) for device %u from connection %u, which does not hold the device",
               request.type(), request.deviceAddress(), connectionId);
    return std::nullopt;
}

// None when the request was answered already (malformed or refused).
std::optional<std::uint64_t> admitted(std::uint16_t connectionId, const ProtocolMessage& request, bool wellFormed,
                                      const ReplyShape& shape) {
    // The malformed check comes first, so a short payload is answered -22 even for a device the
    // requester does not hold.
    if (!wellFormed) {
        answerMalformed(connectionId, request, shape);
        return std::nullopt;
    }
    std::optional<std::uint64_t> binding = heldByRequester(connectionId, request);
    if (!binding) sendToConnection(connectionId, errorReply(request, shape, -19));
    return binding;
}

std::unique_ptr<DeviceOp> newOp(std::uint16_t connectionId, const ProtocolMessage& request, std::uint32_t kind,
                                std::uint64_t binding) {
    auto op = std::make_unique<DeviceOp>();
    op->deviceAddress = request.deviceAddress();
    op->admittedBinding = binding;
    op->kind = kind;
    op->connectionId = connectionId;
    return op;
}

// A transfer whose reply goes only to the connection that asked.
std::shared_ptr<PendingTransfer> pendingTransfer(std::uint16_t connectionId) {
    auto pending = makePending<PendingTransfer>();
    // A connection that is already gone gets a default ConnectionRef; the op is queued all the
    // same.
    pending->requester = connectionRef(connectionId).value_or(ConnectionRef{});
    return pending;
}

// Endpoint operations, resets and streams: a 4-byte reply with the result at 0.
std::shared_ptr<PendingReply> pendingReply(std::uint16_t connectionId, const ProtocolMessage& request,
                                           std::uint8_t replyType, ReplyReservation reservation) {
    auto pending = makePending<PendingReply>();
    // A 4-byte payload, all of it zeroed, never zero-copy.
    pending->reply = transferReply(request, replyType, 4, {}, 4, std::move(reservation));
    pending->requester = connectionRef(connectionId).value_or(ConnectionRef{});
    return pending;
}

void startSimpleOp(std::uint16_t connectionId, const ProtocolMessage& request, std::unique_ptr<DeviceOp> op,
                   std::uint8_t replyType, SimpleCallback callback) {
    ReplyReservation reservation = reserveFor(connectionId, request, {replyType, 4, 0}, 4);
    if (!reservation) return;
    op->simpleCallback = std::move(callback);
    op->userData = pendingReply(connectionId, request, replyType, std::move(reservation));
    queueDeviceOp(std::move(op));
}

void handleEndpointOp(std::uint16_t connectionId, const ProtocolMessage& request, std::uint32_t kind,
                      std::uint8_t replyType, SimpleCallback callback) {
    std::optional<std::uint64_t> binding = admitted(connectionId, request, payloadHolds(request, 4), {replyType, 4, 0});
    if (!binding) return;
    auto op = newOp(connectionId, request, kind, *binding);
    op->endpoint = payloadWord(request, 0);
    startSimpleOp(connectionId, request, std::move(op), replyType, std::move(callback));
}

void handleStreamsOp(std::uint16_t connectionId, const ProtocolMessage& request, std::uint32_t kind,
                     std::uint8_t replyType) {
    // Two steps: first the 8-byte header that holds the count at offset 4, then 8 + count bytes of
    // endpoints. Example: a count of 3 needs 11 payload bytes.
    bool wellFormed = payloadHolds(request, 8) && payloadHolds(request, 8 + std::uint64_t{payloadWord(request, 4)});
    std::optional<std::uint64_t> binding = admitted(connectionId, request, wellFormed, {replyType, 4, 0});
    if (!binding) return;
    const std::uint32_t count = payloadWord(request, 4);
    // Covers the 4-byte reply plus the endpoint list copied into the op.
    ReplyReservation reservation = reserveFor(connectionId, request, {replyType, 4, 0}, 4 + count);
    if (!reservation) return;
    auto op = newOp(connectionId, request, kind, *binding);
    // Only allocation reads the stream count at offset 0; freeing takes just the endpoint list.
    if (kind == kOpAllocStreams) op->numStreams = payloadWord(request, 0);
    op->endpointList.assign(request.payload() + 8, request.payload() + 8 + count);
    op->streamsCallback = onBulkStreamsDone;
    op->userData = pendingReply(connectionId, request, replyType, std::move(reservation));
    queueDeviceOp(std::move(op));
}

}  // namespace

void handleControlTransfer(std::uint16_t connectionId, const ProtocolMessage& request) {
    // Layout: endpoint at 0, flags word at 4, the 8-byte setup packet at 8, OUT data from 16. The
    // reply carries the setup packet in its first 8 bytes, the result at 8, and IN data from 16.
    const std::uint8_t* payload = request.payload();
    const std::uint64_t size = request.payloadLength();
    // Even a refused reply echoes what the request carried of its setup packet.
    auto refuse = [&](std::int32_t result) {
        auto reply = errorReply(request, {kMsgControlTransferResult, 16, 8}, result);
        // Copies only the setup bytes that are present: a 12-byte payload echoes 4.
        if (size > 8) std::memcpy(reply->payload(), payload + 8, std::min<std::uint64_t>(size - 8, 8));
        sendToConnection(connectionId, std::move(reply));
    };
    const std::uint8_t* setup = payload + 8;
    // The size test comes first, so setup is read only when all 8 of its bytes exist.
    const bool in = size >= 16 && (setup[0] & 0x80);
    // wLength is the little-endian value at setup bytes 6 and 7.
    const std::uint32_t wLength = size >= 16 ? static_cast<std::uint32_t>(setup[6] | setup[7] << 8) : 0;
    // An OUT request must carry all wLength data bytes after the setup packet.
    if (size < 16 || (!in && size < 16 + std::uint64_t{wLength})) {
        logMalformed(connectionId, request);
        refuse(-22);
        return;
    }
    std::optional<std::uint64_t> binding = heldByRequester(connectionId, request);
    if (!binding) {
        refuse(-19);
        return;
    }
    // Example: IN with wLength 64 gives a reply payload of 80; OUT gives 16, with the wLength
    // bytes counted in the reservation for the heap copy.
    const std::uint32_t payloadLength = 16 + (in ? wLength : 0);
    ReplyReservation reservation =
        reserveReplyBytes(connectionId, kPendingRequestOverhead + payloadLength + (in ? 0 : wLength));
    if (!reservation) {
        refuse(-12);
        return;
    }
    auto pending = pendingTransfer(connectionId);
    if (!in && wLength > 0) {
        pending->data = TransferData::onHeap(wLength);
        // OUT data are copied to the heap, so the request message need not outlive this handler.
        std::memcpy(pending->data.data(), payload + 16, wLength);
    }
    pending->reply = transferReply(request, kMsgControlTransferResult, payloadLength, {}, payloadLength,
                                   std::move(reservation));
    // The setup is copied after the zeroing in transferReply, which covered the whole payload.
    std::memcpy(pending->reply->payload(), setup, 8);

    auto op = newOp(connectionId, request, kOpControlTransfer, *binding);
    op->endpoint = payload[0];
    op->controlFlags = payloadWord(request, 4);
    std::memcpy(op->setup, setup, 8);
    op->controlOutBuffer = pending->data.data();
    // For IN, the device writes straight into the reply behind its 16 fixed bytes.
    op->controlInBuffer = in ? pending->reply->payload() + 16 : nullptr;
    op->controlCallback = onControlTransferDone;
    op->userData = std::move(pending);
    queueDeviceOp(std::move(op));
}

void handleBulkTransfer(std::uint16_t connectionId, MessagePtr message) {
    // Layout: endpoint at 0, flags at 4, URB type at 5, length word at 9, OUT data from 13; a
    // stream transfer reads its stream id as the word at 5.
    const ProtocolMessage& request = *message;
    const std::uint8_t* payload = request.payload();
    const bool wellFormed = payloadHolds(request, 13);
    const std::uint8_t endpoint = wellFormed ? payload[0] : 0;
    const bool in = endpoint & 0x80;
    std::uint64_t length = wellFormed ? payloadWord(request, 9) : 0;
    // An IN request carries no data, so only OUT must hold the length bytes after offset 13.
    const bool outDataPresent = in || payloadHolds(request, 13 + length);
    std::optional<std::uint64_t> binding =
        admitted(connectionId, request, wellFormed && outDataPresent, {kMsgBulkTransferResult, 4, 0});
    if (!binding) return;
    // IN length is clamped so that the reply payload, 4 result bytes plus data, stays within
    // kMaxReplyPayload.
    if (in) length = std::min<std::uint64_t>(length, kMaxReplyPayload - 4);

    const auto payloadLength = static_cast<std::uint32_t>(4 + (in ? length : 0));
    ReplyReservation reservation =
        reserveFor(connectionId, request, {kMsgBulkTransferResult, 4, 0}, payloadLength + (in ? 0 : length));
    if (!reservation) return;

    const RunSettings& settings = runSettings();
    const ZeroCopySource zeroCopy{settings.enableBulkIntZeroCopy, endpoint, settings.minBulkIntZeroCopySize};
    auto pending = pendingTransfer(connectionId);
    const std::uint8_t* outData = nullptr;
    // The zero-copy OUT path copies the data into a buffer from the URB allocator for this device
    // and endpoint.
    if (!in && zeroCopy.enabled) {
        const auto bytes = static_cast<std::uint32_t>(length);
        pending->data = TransferData::fromUrbAllocator(request.deviceAddress(), endpoint, bytes);
        if (bytes > 0) std::memcpy(pending->data.data(), payload + 13, bytes);
        outData = pending->data.data();
    } else if (!in) {
        // usbfs only reads OUT data, so the URB takes them from the request,
        // kept until the transfer completes.
        message->releaseFrameBudget();
        // request and payload stay valid after this move: only the pointer moves, not the message.
        pending->request = std::move(message);
        outData = payload + 13;
    }
    // Only the result word is zeroed; the transfer fills the IN area.
    pending->reply = transferReply(request, kMsgBulkTransferResult, payloadLength, zeroCopy, 4, std::move(reservation));

    auto op = newOp(connectionId, request, kOpBulkTransfer, *binding);
    op->endpoint = endpoint;
    op->bulkFlags = payload[4];
    op->urbType = payload[5];
    op->bulkLength = static_cast<std::uint32_t>(length);
    op->bulkOutBuffer = const_cast<std::uint8_t*>(outData);
    op->bulkInBuffer = in ? pending->reply->payload() + 4 : nullptr;
    // Only the stream variant reads a stream id; plain bulk uses 0.
    op->streamId = request.type() == kMsgBulkStreamTransfer ? payloadWord(request, 5) : 0;
    op->bulkCallback = onBulkTransferDone;
    op->userData = std::move(pending);
    queueDeviceOp(std::move(op));
}

void submitIsoTransfer(std::uint16_t connectionId, const ProtocolMessage& request, std::uint8_t replyType) {
    // Layout: endpoint at 0, total length word at 5, packet count at 13, then count descriptors of
    // kIsoPacketDescriptorSize from 17, then OUT data. The reply has 12 fixed bytes, the
    // descriptors as results, then IN data.
    const std::uint8_t* payload = request.payload();
    const ReplyShape failed{kMsgIsoTransferResult, 12, 0};
    bool wellFormed = payloadHolds(request, 17);
    const std::uint8_t endpoint = wellFormed ? payload[0] : 0;
    const bool in = endpoint & 0x80;
    std::uint64_t total = wellFormed ? payloadWord(request, 5) : 0;
    const std::uint64_t count = wellFormed ? payloadWord(request, 13) : 0;
    // count is held in 64 bits, so this product cannot overflow.
    const std::uint64_t descriptorBytes = count * kIsoPacketDescriptorSize;
    wellFormed = wellFormed && count >= 1 && count <= kMaxIsoPackets &&
                 payloadHolds(request, 17 + descriptorBytes + (in ? 0 : total));
    // The IN total is clamped to what fits in a reply after its fixed part; packets that sum past
    // the clamp are refused by the check below.
    if (wellFormed && in) total = std::min(total, kMaxReplyPayload - 12 - descriptorBytes);
    std::uint64_t packetSum = 0;
    for (std::uint64_t i = 0; wellFormed && i < count; ++i) {
        // Each descriptor's first 4 bytes are its packet length; they must add up to no more than
        // total.
        packetSum += ProtocolMessage::readLe32(payload + 17 + i * kIsoPacketDescriptorSize);
    }
    std::optional<std::uint64_t> binding = admitted(connectionId, request, wellFormed && packetSum <= total, failed);
    if (!binding) return;

    const std::uint64_t fixed = 12 + descriptorBytes;
    const auto payloadLength = static_cast<std::uint32_t>(fixed + (in ? total : 0));
    // Example: an IN request with 2 packets reserves 12 + 2 descriptors + total for the reply and
    // 2 descriptors of data; an OUT request reserves 12 + 2 descriptors for the reply and 2
    // descriptors + total of data.
    const auto dataBytes = static_cast<std::uint32_t>(descriptorBytes + (in ? 0 : total));
    ReplyReservation reservation =
        reserveFor(connectionId, request, failed, std::uint64_t{payloadLength} + dataBytes);
    if (!reservation) return;

    const RunSettings& settings = runSettings();
    const ZeroCopySource zeroCopy{settings.enableIsoZeroCopy, endpoint, settings.minIsoZeroCopySize};
    auto pending = pendingTransfer(connectionId);
    pending->packetCount = static_cast<std::uint32_t>(count);
    // The reply first: for IN it is what the kernel writes into, so it gets the first free mapping.
    pending->reply = transferReply(request, replyType, payloadLength, zeroCopy, fixed, std::move(reservation));
    pending->data = zeroCopy.enabled ? TransferData::fromUrbAllocator(request.deviceAddress(), endpoint, dataBytes)
                                     : TransferData::onHeap(dataBytes);
    // Copies the descriptors, and for OUT the data that follow them, straight from offset 17.
    std::memcpy(pending->data.data(), payload + 17, dataBytes);
    std::uint8_t* inArea = pending->reply->payload() + fixed;
    // The transfer fills only the packets' slots; what lies behind them must not show old memory.
    if (in) std::memset(inArea + packetSum, 0, total - packetSum);

    auto op = newOp(connectionId, request, kOpIsoTransfer, *binding);
    op->endpoint = endpoint;
    op->isoPacketCount = static_cast<std::uint16_t>(count);
    op->isoPackets = pending->data.data();
    op->isoOutBuffer = in ? nullptr : pending->data.data() + descriptorBytes;
    op->isoInBuffer = in ? inArea : nullptr;
    // Per-packet results are written over the reply's descriptor area, behind its 12 fixed bytes.
    op->isoResults = pending->reply->payload() + 12;
    op->isoCallback = onIsoTransferDone;
    op->userData = std::move(pending);
    queueDeviceOp(std::move(op));
}

void handleIsoTransfer(std::uint16_t connectionId, const ProtocolMessage& request) {
    submitIsoTransfer(connectionId, request, kMsgIsoTransferResult);
}

void handleIsoTransferCompact(std::uint16_t connectionId, const ProtocolMessage& request) {
    submitIsoTransfer(connectionId, request, kMsgIsoCompactResult);
}

void handleResetDevice(std::uint16_t connectionId, const ProtocolMessage& request) {
    // A reset needs no payload, so it is always well-formed.
    std::optional<std::uint64_t> binding = admitted(connectionId, request, true, {kMsgResetResult, 4, 0});
    if (!binding) return;
    startSimpleOp(connectionId, request, newOp(connectionId, request, kOpResetDevice, *binding), kMsgResetResult,
                  onResetDeviceDone);
}

void handleResetRestoreDevice(std::uint16_t connectionId, const ProtocolMessage& request) {
    // Byte 0 is the configuration value and byte 1 the number of alternate settings, which follow
    // from byte 2; that number may not exceed kMaxRestoredInterfaces.
    const bool wellFormed = payloadHolds(request, 18) && request.payload()[1] <= kMaxRestoredInterfaces;
    std::optional<std::uint64_t> binding = admitted(connectionId, request, wellFormed, {kMsgResetResult, 4, 0});
    if (!binding) return;
    auto op = newOp(connectionId, request, kOpResetAndRestore, *binding);
    op->configurationValue = request.payload()[0];
    op->altSettings.assign(request.payload() + 2, request.payload() + 2 + request.payload()[1]);
    startSimpleOp(connectionId, request, std::move(op), kMsgResetResult, onResetRestoreDone);
}

void handleClearHalt(std::uint16_t connectionId, const ProtocolMessage& request) {
    handleEndpointOp(connectionId, request, kOpClearHalt, kMsgClearHaltResult, onEndpointOpDone);
}

void handleResetEndpoint(std::uint16_t connectionId, const ProtocolMessage& request) {
    handleEndpointOp(connectionId, request, kOpResetEndpoint, kMsgResetEndpointResult, onEndpointOpDone);
}

void handleAbortEndpoint(std::uint16_t connectionId, const ProtocolMessage& request) {
    handleEndpointOp(connectionId, request, kOpAbortEndpoint, kMsgAbortEndpointResult, onEndpointOpDone);
}

void handleClearEndpoint(std::uint16_t connectionId, const ProtocolMessage& request) {
    // Unlike the other endpoint operations, this one queues kOpAbortResetClear and completes
    // through its own callback.
    handleEndpointOp(connectionId, request, kOpAbortResetClear, kMsgClearEndpointResult, onClearEndpointDone);
}

void handleAllocStreams(std::uint16_t connectionId, const ProtocolMessage& request) {
    handleStreamsOp(connectionId, request, kOpAllocStreams, kMsgAllocStreamsResult);
}

void handleFreeStreams(std::uint16_t connectionId, const ProtocolMessage& request) {
    handleStreamsOp(connectionId, request, kOpFreeStreams, kMsgFreeStreamsResult);
}

// Each handler only checks, reserves and queues (or refuses at once), so all
// run on the receiver.
void registerDeviceRequestHandlers(HandlerTable& table) {
    table.set(kMsgControlTransfer, handleControlTransfer, Dispatch::Receiver);
    // Bulk handlers adopt the message, so the non-zero-copy OUT path can keep the request as the
    // transfer's data.
    table.setAdopting(kMsgBulkTransfer, handleBulkTransfer, Dispatch::Receiver);
    table.setAdopting(kMsgBulkStreamTransfer, handleBulkTransfer, Dispatch::Receiver);
    table.set(kMsgIsoTransfer, handleIsoTransfer, Dispatch::Receiver);
    table.set(kMsgIsoTransferCompact, handleIsoTransferCompact, Dispatch::Receiver);
    table.set(kMsgResetDevice, handleResetDevice, Dispatch::Receiver);
    table.set(kMsgResetRestoreDevice, handleResetRestoreDevice, Dispatch::Receiver);
    table.set(kMsgClearHalt, handleClearHalt, Dispatch::Receiver);
    table.set(kMsgResetEndpoint, handleResetEndpoint, Dispatch::Receiver);
    table.set(kMsgAbortEndpoint, handleAbortEndpoint, Dispatch::Receiver);
    table.set(kMsgClearEndpoint, handleClearEndpoint, Dispatch::Receiver);
    table.set(kMsgAllocStreams, handleAllocStreams, Dispatch::Receiver);
    table.set(kMsgFreeStreams, handleFreeStreams, Dispatch::Receiver);
}

}  // namespace tavlink
