// Feeds arbitrary bytes to the receiver's frame decoder, as a client could
// send them, in varying slice sizes, reading ahead or not.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/wire/message_frame.h"

namespace {

class FuzzSource final : public tavlink::ByteSource {
public:
    FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    ssize_t read(std::uint8_t* buffer, std::size_t length) override {
        if (at_ >= size_) return 0;
        // The first byte picks how much one read hands out.
        std::size_t slice = size_ ? 1 + data_[0] % 97 : 1;
        std::size_t n = length < slice ? length : slice;
        if (n > size_ - at_) n = size_ - at_;
        std::memcpy(buffer, data_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    bool stopRequested() override { return false; }
    // The first byte's top bit lets the reader ask for more than a frame, as on TCP.
    bool readsAhead() const override { return size_ > 0 && (data_[0] & 0x80) != 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzSource source(data, size);
    tavlink::FrameReader reader;
    for (int frames = 0; frames < 64; ++frames) {
        tavlink::FrameResult result = reader.readFrame(source);
        if (result.status != tavlink::FrameStatus::Message) break;
        const tavlink::ProtocolMessage& message = *result.message;
        // A decoded message is consistent: everything up to its end is readable.
        if (message.messageSize() > message.payloadCapacity() + tavlink::ProtocolMessage::kHeaderSize) __builtin_trap();
        volatile std::uint8_t last = message.header()[message.messageSize() - 1];
        (void)last;
    }
    return 0;
}
