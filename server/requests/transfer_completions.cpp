/*
 * Provides storage for USB transfer data and the completion callbacks that fill in and send the
 * replies of device requests. TransferMessageBuffer and TransferData get their bytes either from
 * the URB allocator, giving them back with releaseUrbBuffer, or, for TransferData, from recycled
 * heap bytes. Each callback casts its user data back to the pending record, writes the result
 * fields into the reply that was already built, frees the transfer data and sends the reply to the
 * requester. A record that is missing or whose reply is already gone is ignored. Isochronous
 * completions can also shrink a compact reply by packing each packet's received data together.
 */
#include "server/requests/transfer_completions.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "usb/zero_copy.h"

namespace tavlink {

// Requests the buffer with a minimum size; the destructor hands it back.
TransferMessageBuffer::TransferMessageBuffer(std::uint32_t deviceAddress, std::uint8_t endpoint, std::uint32_t size,
                                             std::int32_t minimum)
    : data_(static_cast<std::uint8_t*>(allocUrbBuffer(deviceAddress, endpoint, size, minimum))), size_(size) {}

TransferMessageBuffer::~TransferMessageBuffer() { releaseUrbBuffer(data_); }

TransferData TransferData::onHeap(std::size_t size) {
    TransferData buffer;
    // Even a zero-length transfer gets one byte of storage, while size_ still reports 0.
    buffer.bytes_ = RecycledBytes(std::max<std::size_t>(size, 1));
    buffer.size_ = size;
    return buffer;
}

TransferData TransferData::fromUrbAllocator(std::uint32_t deviceAddress, std::uint8_t endpoint, std::uint32_t size) {
    TransferData buffer;
    // Unlike TransferMessageBuffer, no minimum size is asked for here.
    buffer.urbBuffer_ = static_cast<std::uint8_t*>(allocUrbBuffer(deviceAddress, endpoint, size, 0));
    buffer.size_ = size;
    return buffer;
}

TransferData& TransferData::operator=(TransferData&& other) noexcept {
    if (this != &other) {
        // The current storage is released before the other's is taken; the other is left empty, so
        // its destructor releases nothing.
        reset();
        bytes_ = std::move(other.bytes_);
        urbBuffer_ = std::exchange(other.urbBuffer_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void TransferData::reset() {
    bytes_.reset();
    // The pointer is nulled as it is released, so a repeated reset releases nothing twice.
    if (urbBuffer_) releaseUrbBuffer(std::exchange(urbBuffer_, nullptr));
    size_ = 0;
}

namespace {

void writeResult(ProtocolMessage& reply, std::size_t offset, std::int32_t value) {
    // Negative statuses are stored as their two's-complement bit pattern in little-endian order.
    ProtocolMessage::writeLe32(reply.payload() + offset, static_cast<std::uint32_t>(value));
}

void finishSimple(std::int32_t result, UserData userData) {
    auto pending = std::static_pointer_cast<PendingReply>(userData);
    // A null reply means it has already been sent, so a second completion sends nothing.
    if (!pending || !pending->reply) return;
    writeResult(*pending->reply, 0, result);
    sendToConnection(pending->requester, std::move(pending->reply));
}

std::int32_t statusOrLength(std::int32_t status, std::uint32_t actualLength) {
    // For example, status -5 gives -5, while status 0 with 64 bytes gives 64.
    return status < 0 ? status : static_cast<std::int32_t>(actualLength);
}

}  // namespace

void onEndpointOpDone(std::int32_t result, UserData userData) { finishSimple(result, std::move(userData)); }
void onResetDeviceDone(std::int32_t result, UserData userData) { finishSimple(result, std::move(userData)); }
void onResetRestoreDone(std::int32_t result, UserData userData) { finishSimple(result, std::move(userData)); }

// The engine reports 0 for every clear it carried out, whatever the endpoint
// calls gave; only a device that is gone (or not the requester's) is reported.
void onClearEndpointDone(std::int32_t result, UserData userData) { finishSimple(result, std::move(userData)); }

void onBulkStreamsDone(UserData userData, std::int32_t result, std::uint16_t) {
    auto pending = std::static_pointer_cast<PendingReply>(userData);
    if (!pending || !pending->reply) return;
    writeResult(*pending->reply, 0, result);
    sendToConnection(pending->requester, std::move(pending->reply));
}

void onControlTransferDone(UserData userData, std::int32_t status, std::uint32_t actualLength, std::int16_t,
                           std::int32_t, std::uint16_t) {
    auto pending = std::static_pointer_cast<PendingTransfer>(userData);
    if (!pending || !pending->reply) return;
    // The control reply takes the status at offset 8 and the length at offset 12; the first eight
    // bytes stay as they were built.
    writeResult(*pending->reply, 8, status);
    writeResult(*pending->reply, 12, static_cast<std::int32_t>(actualLength));
    pending->data.reset();
    sendToConnection(pending->requester, std::move(pending->reply));
}

void onBulkTransferDone(UserData userData, std::int32_t status, std::uint32_t actualLength, std::int16_t,
                        std::int32_t, std::uint16_t) {
    auto pending = std::static_pointer_cast<PendingTransfer>(userData);
    if (!pending || !pending->reply) return;
    writeResult(*pending->reply, 0, statusOrLength(status, actualLength));
    pending->data.reset();
    // The bulk reply also drops its copy of the request before sending.
    pending->request.reset();
    sendToConnection(pending->requester, std::move(pending->reply));
}

// Packets arrive at nominal offsets, the running sum of their requested lengths, and this slides
// each packet's received bytes down to follow the previous ones. For example, with lengths 100 and
// 100, actual 40 and 100, and an area of 200: the first 40 bytes stay at 0, the second packet
// moves from 100 to 40, and 140 is returned. The regions can overlap, hence memmove.
std::uint64_t packIsoData(std::uint8_t* area, std::uint64_t areaSize, const std::uint8_t* lengths,
                          const std::uint8_t* results, std::uint32_t packetCount) {
    std::uint64_t nominal = 0;
    std::uint64_t packed = 0;
    // Stops once the nominal offset reaches the end of the area, so packets lying beyond it are
    // not read.
    for (std::uint32_t i = 0; i < packetCount && nominal < areaSize; ++i) {
        const std::uint64_t length = ProtocolMessage::readLe32(lengths + i * kIsoPacketDescriptorSize);
        const std::uint64_t actual = ProtocolMessage::readLe32(results + i * kIsoPacketDescriptorSize + 4);
        // A packet never brings more than its own slot, nor more than the area holds.
        const std::uint64_t take = std::min({actual, length, areaSize - nominal});
        if (take > 0 && packed != nominal) std::memmove(area + packed, area + nominal, take);
        packed += take;
        nominal += length;
    }
    return packed;
}

void onIsoTransferDone(UserData userData, std::int32_t status, std::uint32_t actualLength, std::int16_t errorCount,
                       std::int32_t startFrame, std::uint16_t) {
    auto pending = std::static_pointer_cast<PendingTransfer>(userData);
    if (!pending || !pending->reply) return;
    ProtocolMessage& reply = *pending->reply;
    // The reply starts with 12 result bytes and one descriptor per packet, and the data area
    // follows them.
    const std::uint64_t fixed = 12 + std::uint64_t{kIsoPacketDescriptorSize} * pending->packetCount;
    const std::uint64_t areaSize = reply.payloadLength() - fixed;
    if (reply.type() == kMsgIsoCompactResult) {
        // The reply falls back to the full result type when the status is negative, the data
        // exceeds the area, or no descriptor copy is held; the data then stays at its nominal
        // offsets.
        if (status < 0 || actualLength > areaSize || !pending->data) {
            reply.setType(kMsgIsoTransferResult);
        } else {
            // The requested lengths come from the copy held in pending->data, and the received
            // lengths come from the reply's own descriptors at offset 12.
            std::uint64_t packed = packIsoData(reply.payload() + fixed, areaSize, pending->data.data(),
                                               reply.payload() + 12, pending->packetCount);
            // packed never exceeds areaSize, so the new length is no larger than the old 32-bit
            // one.
            reply.setPayloadLength(static_cast<std::uint32_t>(fixed + packed));
        }
    }
    writeResult(reply, 0, statusOrLength(status, actualLength));
    writeResult(reply, 4, errorCount);
    writeResult(reply, 8, startFrame);
    // The transfer data is freed before the reply is handed on.
    pending->data.reset();
    sendToConnection(pending->requester, std::move(pending->reply));
}

}  // namespace tavlink
