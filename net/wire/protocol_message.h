#pragma once
// One client-protocol message: a 33-byte packed little-endian header
// (u8 type, u32 reserved, five u32 context words, u32 device address,
// u32 payload length) and its payload, preceded in memory by 8 spare bytes
// where the frame sizes go. The buffer it lives in is recorded with it, so
// releasing a message never depends on its type. Messages come from a free
// list (runtime/recycled_records.h).
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/limits.h"
#include "runtime/recycled_records.h"

namespace tavlink {

// Storage a message lives in: the heap, or a transfer buffer of the USB layer.
class MessageBuffer {
public:
    virtual ~MessageBuffer() = default;
    virtual std::uint8_t* data() = 0;
    virtual std::size_t capacity() const = 0;
    // The memory it takes, which the budgets count: capacity() or more.
    virtual std::size_t heldBytes() const { return capacity(); }
    virtual bool isTransferBuffer() const { return false; }
    // The bytes stay, but stop counting against the frame-body budget.
    virtual void releaseFrameBudget() {}
};

// Bytes and record both come back to free lists, so a steady stream of
// requests and replies of like sizes allocates nothing. capacity() is the size
// asked for, heldBytes() the size class that serves it.
class HeapMessageBuffer final : public MessageBuffer, public RecycledRecord<HeapMessageBuffer> {
public:
    explicit HeapMessageBuffer(std::size_t size) : bytes_(size) { std::memset(bytes_.data(), 0, size); }
    // For a buffer the caller fills completely at once (the frame reader):
    // zeroing megabytes that are overwritten at once is wasted work.
    struct Overwrite {};
    HeapMessageBuffer(std::size_t size, Overwrite) : bytes_(size) {}
    using RecycledRecord<HeapMessageBuffer>::operator new;
    using RecycledRecord<HeapMessageBuffer>::operator delete;
    std::uint8_t* data() override { return bytes_.data(); }
    std::size_t capacity() const override { return bytes_.size(); }
    std::size_t heldBytes() const override { return bytes_.held(); }

private:
    RecycledBytes bytes_;
};

class ProtocolMessage : public RecycledRecord<ProtocolMessage> {
public:
    static constexpr std::size_t kFramePrefix = 8;
    static constexpr std::size_t kHeaderSize = 33;
    static constexpr std::uint32_t kMaxFrameSize = 52428800;
    static constexpr int kContextWords = 5;

    // A zero-filled heap message of that type and payload length.
    static std::unique_ptr<ProtocolMessage> create(std::uint8_t type, std::uint32_t payloadLength) {
        auto buffer = std::make_unique<HeapMessageBuffer>(kFramePrefix + kHeaderSize + payloadLength);
        auto message = std::make_unique<ProtocolMessage>(std::move(buffer));
        message->setType(type);
        message->setPayloadLength(payloadLength);
        return message;
    }

    // Adopts a buffer that holds at least prefix + header; the header is read from it.
    explicit ProtocolMessage(std::unique_ptr<MessageBuffer> buffer) : buffer_(std::move(buffer)) {}

    std::uint8_t* frameStart() { return buffer_->data(); }
    std::uint8_t* header() { return buffer_->data() + kFramePrefix; }
    const std::uint8_t* header() const { return buffer_->data() + kFramePrefix; }
    std::uint8_t* payload() { return header() + kHeaderSize; }
    const std::uint8_t* payload() const { return header() + kHeaderSize; }
    // Header plus payload.
    std::size_t messageSize() const { return kHeaderSize + payloadLength(); }
    std::size_t payloadCapacity() const { return buffer_->capacity() - kFramePrefix - kHeaderSize; }
    bool inTransferBuffer() const { return buffer_->isTransferBuffer(); }
    MessageBuffer& buffer() { return *buffer_; }
    void releaseFrameBudget() { buffer_->releaseFrameBudget(); }

    std::uint8_t type() const { return header()[0]; }
    void setType(std::uint8_t type) { header()[0] = type; }
    std::uint32_t reserved() const { return word(1); }
    void setReserved(std::uint32_t value) { setWord(1, value); }
    std::uint32_t context(int index) const { return word(5 + 4 * index); }
    void setContext(int index, std::uint32_t value) { setWord(5 + 4 * index, value); }
    std::uint32_t deviceAddress() const { return word(25); }
    void setDeviceAddress(std::uint32_t value) { setWord(25, value); }
    std::uint32_t payloadLength() const { return word(29); }
    void setPayloadLength(std::uint32_t value) { setWord(29, value); }

    // A heap copy of header and payload (reserved word included).
    std::unique_ptr<ProtocolMessage> clone() const {
        auto copy = create(type(), payloadLength());
        std::memcpy(copy->header(), header(), messageSize());
        return copy;
    }

    // Copies the five context words and the device address of a request.
    void copyContextFrom(const ProtocolMessage& request) {
        std::memcpy(header() + 5, request.header() + 5, 24);
    }

    // A reply that carries the request's context words and device address.
    static std::unique_ptr<ProtocolMessage> createReply(const ProtocolMessage& request, std::uint8_t type,
                                                        std::uint32_t payloadLength) {
        auto reply = create(type, payloadLength);
        reply->copyContextFrom(request);
        return reply;
    }

    static std::uint32_t readLe32(const std::uint8_t* p) {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    static void writeLe32(std::uint8_t* p, std::uint32_t v) {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p[3] = static_cast<std::uint8_t>(v >> 24);
    }

private:
    std::uint32_t word(std::size_t offset) const { return readLe32(header() + offset); }
    void setWord(std::size_t offset, std::uint32_t v) { writeLe32(header() + offset, v); }

    std::unique_ptr<MessageBuffer> buffer_;
};

using MessagePtr = std::unique_ptr<ProtocolMessage>;

// What the message holds in memory while it waits in a queue (allocation and
// bookkeeping, not only its bytes on the wire): what the reply and receive
// memory count for it.
inline std::size_t queuedMemoryOf(ProtocolMessage& message) {
    return message.buffer().heldBytes() + kQueuedMessageBookkeeping;
}

}  // namespace tavlink
