#pragma once
// What a device request leaves behind for its completion: the prepared reply
// and the buffers the op reads from, and the callbacks that fill the reply in
// and queue it for the requester. The callbacks run on the device's threads,
// the fail worker or a detached thread, never on a connection's thread.
#include <cstdint>
#include <memory>
#include <utility>

#include "net/connection/connection_ref.h"
#include "net/wire/protocol_message.h"
#include "runtime/recycled_records.h"
#include "usb/device_op.h"

namespace tavlink {

// A message that lives in a transfer buffer (a zero-copy mapping or the
// allocator's heap block), given back with releaseUrbBuffer when freed. The
// record itself is recycled.
class TransferMessageBuffer final : public MessageBuffer, public RecycledRecord<TransferMessageBuffer> {
public:
    using RecycledRecord<TransferMessageBuffer>::operator new;
    using RecycledRecord<TransferMessageBuffer>::operator delete;
    TransferMessageBuffer(std::uint32_t deviceAddress, std::uint8_t endpoint, std::uint32_t size,
                          std::int32_t minimum);
    ~TransferMessageBuffer() override;
    TransferMessageBuffer(const TransferMessageBuffer&) = delete;
    TransferMessageBuffer& operator=(const TransferMessageBuffer&) = delete;
    std::uint8_t* data() override { return data_; }
    std::size_t capacity() const override { return size_; }
    bool isTransferBuffer() const override { return true; }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

// The OUT data (or isochronous packet descriptors) of a transfer, freed the
// way it was taken: recycled bytes, or a block of the URB allocator.
class TransferData {
public:
    TransferData() = default;
    ~TransferData() { reset(); }
    static TransferData onHeap(std::size_t size);
    static TransferData fromUrbAllocator(std::uint32_t deviceAddress, std::uint8_t endpoint, std::uint32_t size);
    TransferData(TransferData&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          urbBuffer_(std::exchange(other.urbBuffer_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    TransferData& operator=(TransferData&& other) noexcept;
    TransferData(const TransferData&) = delete;
    TransferData& operator=(const TransferData&) = delete;

    std::uint8_t* data() const { return urbBuffer_ ? urbBuffer_ : bytes_.data(); }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data() != nullptr; }
    void reset();

private:
    RecycledBytes bytes_;
    std::uint8_t* urbBuffer_ = nullptr;
    std::size_t size_ = 0;
};

// User data of a simple or streams callback.
struct PendingReply {
    MessagePtr reply;
    ConnectionRef requester;  // the reply goes only there
};

// User data of a transfer callback.
struct PendingTransfer {
    TransferData data;
    MessagePtr request;  // kept when the URBs take its OUT data in place
    MessagePtr reply;
    ConnectionRef requester;  // the reply goes only there, whatever connection has the id by then
    std::uint32_t packetCount = 0;  // isochronous only
};

// The user data records, from their free lists.
template <typename Pending>
std::shared_ptr<Pending> makePending() {
    return std::allocate_shared<Pending>(RecordAllocator<Pending>());
}

// Simple callbacks: the result at reply payload offset 0.
void onEndpointOpDone(std::int32_t result, UserData userData);
void onResetDeviceDone(std::int32_t result, UserData userData);
void onResetRestoreDone(std::int32_t result, UserData userData);
void onClearEndpointDone(std::int32_t result, UserData userData);

void onBulkStreamsDone(UserData userData, std::int32_t result, std::uint16_t connectionId);

void onControlTransferDone(UserData userData, std::int32_t status, std::uint32_t actualLength,
                           std::int16_t errorCount, std::int32_t startFrame, std::uint16_t connectionId);
void onBulkTransferDone(UserData userData, std::int32_t status, std::uint32_t actualLength, std::int16_t errorCount,
                        std::int32_t startFrame, std::uint16_t connectionId);
void onIsoTransferDone(UserData userData, std::int32_t status, std::uint32_t actualLength, std::int16_t errorCount,
                       std::int32_t startFrame, std::uint16_t connectionId);

// Moves each packet's received bytes of a compact isochronous reply to just
// behind the previous packet's; the packed byte count. lengths and results
// are the request's and the kernel's 12-byte packet descriptors.
std::uint64_t packIsoData(std::uint8_t* area, std::uint64_t areaSize, const std::uint8_t* lengths,
                          const std::uint8_t* results, std::uint32_t packetCount);

}  // namespace tavlink
