// Feeds arbitrary bytes to a frame reader that has the frame-body budget and
// the page cache, as a connection's receiver has them, so large bodies
// (plain, or LZ4 blocks that expand past the threshold) are read through the
// budget in steps and into lent pages. Each message is freed before the next
// frame; after it, and after the whole input, the budget is back to 0 with
// no one waiting and the cache has nothing lent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/memory/frame_body_budget.h"
#include "net/memory/frame_body_cache.h"
#include "net/wire/message_frame.h"
#include "runtime/memory_bounds.h"

namespace {

constexpr std::size_t kBudget = 8u << 20;
constexpr std::size_t kPaddingUnit = 64 * 1024;

// Two control bytes, then the stream. The first sets how much one read hands
// out and how the link behaves; the second how many zero bytes follow the
// input (so a body past the 1 MiB threshold needs no input that size) and
// after how many reads the receiver is asked to stop.
class FuzzSource final : public tavlink::ByteSource {
public:
    FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        const std::uint8_t link = size > 0 ? data[0] : 0;
        const std::uint8_t tail = size > 1 ? data[1] : 0;
        slice_ = 1 + static_cast<std::size_t>(link & 0x3f) * 1021;
        whole_ = (link & 0x40) != 0;
        ahead_ = (link & 0x80) != 0;
        padding_ = static_cast<std::size_t>(tail & 0x3f) * kPaddingUnit;
        stopAfter_ = (tail >> 6) == 0 ? 0 : std::size_t{1} << (3 * (tail >> 6));
        at_ = size < 2 ? size : 2;
    }
    ssize_t read(std::uint8_t* buffer, std::size_t length) override {
        ++reads_;
        std::size_t n = whole_ ? length : std::min(length, slice_);
        if (at_ < size_) {
            n = std::min(n, size_ - at_);
            std::memcpy(buffer, data_ + at_, n);
            at_ += n;
        } else {
            n = std::min(n, padding_);
            std::memset(buffer, 0, n);
            padding_ -= n;
        }
        return static_cast<ssize_t>(n);
    }
    bool readsAhead() const override { return ahead_; }
    bool framesArriveWhole() const override { return whole_; }
    bool stopRequested() override { return stopAfter_ != 0 && reads_ >= stopAfter_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::size_t slice_ = 1;
    bool whole_ = false;
    bool ahead_ = false;
    std::size_t padding_ = 0;
    std::size_t stopAfter_ = 0;
    std::size_t reads_ = 0;
};

struct Budgets {
    tavlink::FrameBodyBudget budget{kBudget};
    tavlink::FrameBodyCache cache{tavlink::frameBodyKeptOf(kBudget)};
};

Budgets& budgets() {
    static Budgets instance;
    return instance;
}

void checkSettled(const Budgets& b) {
    if (b.budget.used() != 0 || b.budget.waiting() != 0) __builtin_trap();
    if (b.cache.heldBytes() != b.cache.keptBytes()) __builtin_trap();  // something is still lent
    if (b.cache.heldBytes() > b.cache.bound()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Budgets& b = budgets();
    {
        FuzzSource source(data, size);
        tavlink::FrameReader reader(&b.budget, &b.cache);
        for (int frames = 0; frames < 16; ++frames) {
            tavlink::FrameResult result = reader.readFrame(source);
            if (result.status != tavlink::FrameStatus::Message) break;
            const tavlink::ProtocolMessage& message = *result.message;
            if (message.messageSize() > message.payloadCapacity() + tavlink::ProtocolMessage::kHeaderSize) {
                __builtin_trap();
            }
            volatile std::uint8_t last = message.header()[message.messageSize() - 1];
            (void)last;
            result.message.reset();
            checkSettled(b);
        }
    }
    checkSettled(b);
    return 0;
}
