#include "net/wire/message_frame.h"

#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/limits.h"

namespace tavlink {
namespace {

constexpr std::size_t kHeader = ProtocolMessage::kHeaderSize;
constexpr std::size_t kPrefix = ProtocolMessage::kFramePrefix;

// An LZ4 block expands at most about 255-fold; anything claiming more cannot decode.
constexpr std::uint64_t kMaxExpansion = 256;

std::size_t nextCapacity(std::size_t have, std::size_t total) {
    std::size_t step = std::max(FrameReader::kGrowStep, have);
    return static_cast<std::size_t>(std::min<std::uint64_t>(total, static_cast<std::uint64_t>(have) + step));
}

// A message buffer the caller fills whole behind its zeroed frame prefix
// (record and bytes recycled); null when the heap has no room for it.
std::unique_ptr<HeapMessageBuffer> bodyBuffer(std::size_t size) {
    std::unique_ptr<HeapMessageBuffer> buffer;
    try {
        buffer = std::make_unique<HeapMessageBuffer>(kPrefix + size, HeapMessageBuffer::Overwrite{});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::memset(buffer->data(), 0, kPrefix);
    return buffer;
}

// Grows a buffer a client's sizes drive; false when the heap has no room.
bool grown(std::vector<std::uint8_t>& buffer, std::size_t size) {
    if (buffer.size() >= size) return true;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Room an LZ4 block of `compressed` bytes needs to expand in place into
// `uncompressed` bytes: it lies at the end, the message grows from the start
// and never overtakes it with this margin (the one LZ4 documents, of the
// block's size).
std::size_t inPlaceRoom(std::size_t compressed, std::size_t uncompressed) {
    return std::max(uncompressed, compressed) + (compressed >> 8) + 32;
}

// A message in pages of its own that holds frame-body budget until it is
// freed; its pages then go back to the cache they came from.
class BudgetedMessageBuffer final : public MessageBuffer, public RecycledRecord<BudgetedMessageBuffer> {
public:
    using RecycledRecord<BudgetedMessageBuffer>::operator new;
    using RecycledRecord<BudgetedMessageBuffer>::operator delete;
    BudgetedMessageBuffer(BodyPages pages, FrameBodyCache* cache, FrameBodyBudget::Grant grant)
        : pages_(std::move(pages)), cache_(cache), grant_(std::move(grant)) {}
    ~BudgetedMessageBuffer() override {
        grant_ = FrameBodyBudget::Grant();
        if (cache_) cache_->give(std::move(pages_));
    }
    BudgetedMessageBuffer(const BudgetedMessageBuffer&) = delete;
    BudgetedMessageBuffer& operator=(const BudgetedMessageBuffer&) = delete;

    std::uint8_t* data() override { return pages_.data(); }
    std::size_t capacity() const override { return pages_.size(); }
    void releaseFrameBudget() override { grant_ = FrameBodyBudget::Grant(); }

private:
    BodyPages pages_;
    FrameBodyCache* cache_;
    FrameBodyBudget::Grant grant_;
};

// Pages a large frame's body is being read into: back to the cache they came
// from unless they become the message.
struct BodyInProgress {
    FrameBodyCache* cache;
    BodyPages pages;
    ~BodyInProgress() {
        if (cache) cache->give(std::move(pages));
    }
};

// Maps pages up to size: at first from the cache when there is one, then by
// growing them. False when the system has no room.
bool mapUpTo(FrameBodyCache* cache, BodyPages& pages, std::size_t size) {
    if (!pages.data()) pages = cache ? cache->take(size) : BodyPages(size);
    return pages.data() && (pages.size() >= size || pages.resize(size));
}

MessagePtr outOfMemory(FrameResult& result) {
    result.status = FrameStatus::ReadError;
    result.error = ENOMEM;
    return nullptr;
}

// Bytes from one read, 0 when it is to be tried again, -1 when reading ends
// (result says why).
template <typename Read>
ssize_t readStep(ByteSource& source, FrameResult& result, Read read) {
    if (source.stopRequested()) {
        result.status = FrameStatus::Stopped;
        return -1;
    }
    const ssize_t n = read();
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    result.status = n == 0 ? FrameStatus::EndOfStream : FrameStatus::ReadError;
    result.error = n == 0 ? 0 : errno;
    return -1;
}

}  // namespace

bool FrameReader::readFully(ByteSource& source, std::uint8_t* at, std::size_t length, FrameResult& result) {
    std::size_t done = takeBuffered(at, length);
    // A short remainder goes through the inbox, which may take the start of
    // the next frame with it.
    if (length - done < kInboxSize) {
        if (done == length) return true;
        if (!fill(source, length - done, result)) return false;
        takeBuffered(at + done, length - done);
        return true;
    }
    // Whatever has arrived, so every piece of a large body shows progress.
    while (done < length) {
        const ssize_t n = readStep(source, result, [&] { return source.readSome(at + done, length - done); });
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t FrameReader::takeBuffered(std::uint8_t* at, std::size_t length) {
    std::size_t n = std::min(length, buffered());
    if (n > 0) std::memcpy(at, inboxData(), n);
    consume(n);
    return n;
}

bool FrameReader::fill(ByteSource& source, std::size_t need, FrameResult& result) {
    if (!inbox_) inbox_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInboxSize);
    if (buffered() == 0) inboxBegin_ = inboxEnd_ = 0;
    if (inboxBegin_ + need > kInboxSize) {
        std::memmove(inbox_.get(), inboxData(), buffered());
        inboxEnd_ -= inboxBegin_;
        inboxBegin_ = 0;
    }
    while (buffered() < need) {
        const std::size_t room = source.readsAhead() && !bodiesInPages_ ? kInboxSize - inboxEnd_ : need - buffered();
        const ssize_t n = readStep(source, result, [&] { return source.readSome(inbox_.get() + inboxEnd_, room); });
        if (n < 0) return false;
        inboxEnd_ += static_cast<std::size_t>(n);
    }
    return true;
}

// A body that fits the inbox is decoded where it lies.
MessagePtr FrameReader::decodeInboxBody(const FrameSizes& sizes, FrameResult& result) {
    auto buffer = bodyBuffer(sizes.uncompressedSize);
    if (!buffer) return outOfMemory(result);
    std::uint8_t* message = buffer->data() + kPrefix;
    if (sizes.compressedSize == 0) {
        std::memcpy(message, inboxData(), sizes.uncompressedSize);
        consume(sizes.uncompressedSize);
    } else {
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(inboxData()), reinterpret_cast<char*>(message),
                                    static_cast<int>(sizes.compressedSize), static_cast<int>(sizes.uncompressedSize));
        consume(sizes.compressedSize);
        if (n < 0 || static_cast<std::uint32_t>(n) != sizes.uncompressedSize) {
            result.status = FrameStatus::Undecodable;
            return nullptr;
        }
    }
    return std::make_unique<ProtocolMessage>(std::move(buffer));
}

// The body arrives in a staging buffer the reader keeps (it grows with the
// bytes that arrive and stays mapped), then moves into a message of exactly
// its size: receiving into freshly allocated pages costs more than the copy.
MessagePtr FrameReader::readPlainBody(ByteSource& source, std::uint32_t size, FrameResult& result) {
    if (!readStaged(source, size, result)) return nullptr;
    auto buffer = bodyBuffer(size);
    if (!buffer) return outOfMemory(result);
    std::memcpy(buffer->data() + kPrefix, staging_.data(), size);
    return std::make_unique<ProtocolMessage>(std::move(buffer));
}

bool FrameReader::readStaged(ByteSource& source, std::uint32_t size, FrameResult& result) {
    std::size_t have = 0;
    while (have < size) {
        std::size_t want = source.framesArriveWhole() ? size : nextCapacity(have, size);
        if (!grown(staging_, want)) {
            outOfMemory(result);
            return false;
        }
        if (!readFully(source, staging_.data() + have, want - have, result)) return false;
        have = want;
    }
    return true;
}

bool FrameReader::takeBudget(ByteSource& source, std::size_t bytes, std::size_t total,
                             std::optional<FrameBodyBudget::Grant>& grant, FrameResult& result) {
    const auto stop = [&] { return source.stopRequested(); };
    const auto waiting = [&] { source.waitingForBudget(); };
    bool granted = false;
    if (grant) {
        granted = grant->grow(bytes, stop, waiting);
    } else {
        grant = budget_->acquire(bytes, stop, waiting, total);
        granted = grant.has_value();
    }
    if (granted) return true;
    result.status = FrameStatus::Stopped;
    return false;
}

// Pays for the bytes as they come, a step ahead of them, so a peer that sends
// slowly holds only what it has sent; the pages are mapped as the budget is
// granted, up to the frame's total.
bool FrameReader::readGranted(ByteSource& source, BodyPages& pages, std::size_t at, std::size_t length,
                              std::size_t total, std::optional<FrameBodyBudget::Grant>& grant, FrameResult& result) {
    std::size_t done = 0;
    while (done < length) {
        const std::size_t held = grant ? grant->size() : 0;
        const std::size_t step = source.framesArriveWhole() ? total - held : std::min(total - held, kFrameBodyThreshold);
        if (step > 0 && !takeBudget(source, step, total, grant, result)) return false;
        if (!mapUpTo(cache_, pages, grant->size())) {
            outOfMemory(result);
            return false;
        }
        const std::size_t upTo = std::min(at + length, grant->size()) - at;
        if (!readFully(source, pages.data() + at + done, upTo - done, result)) return false;
        done = upTo;
    }
    return true;
}

bool FrameReader::needsBudget(const FrameSizes& sizes) const {
    return budget_ && std::max(sizes.compressedSize, sizes.uncompressedSize) > kFrameBodyThreshold;
}

// A plain body beyond the inbox goes into pages as well once its connection
// may draw on the budget: kept pages of freed bodies are already resident, and
// nothing is copied after the read (a bulk OUT request's data go from there to
// the device). Only when its whole size is free at once: such a body never
// waits behind large ones, so a large body trickling in cannot slow it.
std::optional<FrameBodyBudget::Grant> FrameReader::pagesIfFree(const FrameSizes& sizes, ByteSource& source) {
    if (!budget_ || sizes.compressedSize != 0 || !source.mayDrawOnBudget()) return std::nullopt;
    return budget_->tryAcquire(FrameBodyCache::stepped(kPrefix + sizes.uncompressedSize));
}

// A large body goes straight into pages of its own, mapped and paid for from
// the budget as it arrives. A compressed one arrives at their start, then
// moves to their end and expands in place, so it never takes more than its
// message and a small margin. A frame that could not fit the whole budget is
// refused.
MessagePtr FrameReader::readBudgetedBody(ByteSource& source, const FrameSizes& sizes, FrameResult& result,
                                         std::optional<FrameBodyBudget::Grant> grant) {
    const bool compressed = sizes.compressedSize != 0;
    const std::size_t messageSize = FrameBodyCache::stepped(kPrefix + sizes.uncompressedSize);
    const std::size_t total = compressed ? FrameBodyCache::stepped(
                                               kPrefix + inPlaceRoom(sizes.compressedSize, sizes.uncompressedSize))
                                         : messageSize;
    if (total > budget_->capacity() || !source.mayDrawOnBudget()) {
        result.status = FrameStatus::TooBig;
        return nullptr;
    }
    BodyInProgress body{cache_, {}};
    BodyPages& pages = body.pages;
    if (!compressed) {
        if (!readGranted(source, pages, kPrefix, sizes.uncompressedSize, total, grant, result)) return nullptr;
    } else {
        // The expanded message is paid for once its block is all here.
        if (!readGranted(source, pages, 0, sizes.compressedSize, total, grant, result)) return nullptr;
        if (grant->size() < total && !takeBudget(source, total - grant->size(), total, grant, result)) return nullptr;
        if (!mapUpTo(cache_, pages, total)) return outOfMemory(result);
        std::uint8_t* block = pages.data() + total - sizes.compressedSize;
        std::memmove(block, pages.data(), sizes.compressedSize);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block),
                                          reinterpret_cast<char*>(pages.data() + kPrefix),
                                          static_cast<int>(sizes.compressedSize),
                                          static_cast<int>(sizes.uncompressedSize));
        if (n < 0 || static_cast<std::uint32_t>(n) != sizes.uncompressedSize) {
            result.status = FrameStatus::Undecodable;
            return nullptr;
        }
    }
    grant->arrived();
    // Shrinking a mapping always succeeds.
    if (pages.size() > messageSize && grant->size() > messageSize && pages.resize(messageSize)) {
        grant->shrinkTo(messageSize);
    }
    std::memset(pages.data(), 0, kPrefix);
    auto buffer = std::make_unique<BudgetedMessageBuffer>(std::move(pages), cache_, std::move(*grant));
    return std::make_unique<ProtocolMessage>(std::move(buffer));
}

FrameResult FrameReader::readFrame(ByteSource& source) {
    FrameResult result = decodeFrame(source);
    source.frameDone();
    // A rare huge frame must not pin its size in every connection for good.
    if (staging_.size() > kRetainedStaging) std::vector<std::uint8_t>().swap(staging_);
    return result;
}

FrameResult FrameReader::decodeFrame(ByteSource& source) {
    FrameResult result;
    std::uint8_t head[8];
    if (!fill(source, sizeof(head), result)) {
        result.inHeader = true;
        return result;
    }
    takeBuffered(head, sizeof(head));
    FrameSizes& sizes = result.sizes;
    sizes.compressedSize = ProtocolMessage::readLe32(head);
    sizes.uncompressedSize = ProtocolMessage::readLe32(head + 4);
    if (sizes.compressedSize > ProtocolMessage::kMaxFrameSize ||
        sizes.uncompressedSize > ProtocolMessage::kMaxFrameSize) {
        result.status = FrameStatus::TooBig;
        return result;
    }
    if (sizes.uncompressedSize < kHeader) {
        result.status = FrameStatus::Inconsistent;
        return result;
    }

    if (sizes.compressedSize != 0 &&
        sizes.uncompressedSize > static_cast<std::uint64_t>(sizes.compressedSize) * kMaxExpansion) {
        result.status = FrameStatus::Undecodable;
        return result;
    }

    MessagePtr message;
    const std::size_t bodySize = sizes.compressedSize != 0 ? sizes.compressedSize : sizes.uncompressedSize;
    if (bodySize <= kInboxSize && sizes.uncompressedSize <= kFrameBodyThreshold) {
        bodiesInPages_ = false;
        if (!fill(source, bodySize, result)) return result;
        message = decodeInboxBody(sizes, result);
        if (!message) return result;
    } else if (needsBudget(sizes)) {
        bodiesInPages_ = true;
        message = readBudgetedBody(source, sizes, result, std::nullopt);
        if (!message) return result;
    } else if (std::optional<FrameBodyBudget::Grant> grant = pagesIfFree(sizes, source)) {
        bodiesInPages_ = true;
        message = readBudgetedBody(source, sizes, result, std::move(grant));
        if (!message) return result;
    } else if (sizes.compressedSize == 0) {
        bodiesInPages_ = false;
        message = readPlainBody(source, sizes.uncompressedSize, result);
        if (!message) return result;
    } else {
        bodiesInPages_ = false;
        if (!readStaged(source, sizes.compressedSize, result)) return result;
        auto buffer = bodyBuffer(sizes.uncompressedSize);
        if (!buffer) {
            outOfMemory(result);
            return result;
        }
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(staging_.data()),
                                    reinterpret_cast<char*>(buffer->data() + kPrefix),
                                    static_cast<int>(sizes.compressedSize), static_cast<int>(sizes.uncompressedSize));
        if (n < 0 || static_cast<std::uint32_t>(n) != sizes.uncompressedSize) {
            result.status = FrameStatus::Undecodable;
            return result;
        }
        message = std::make_unique<ProtocolMessage>(std::move(buffer));
    }
    if (kHeader + static_cast<std::uint64_t>(message->payloadLength()) != sizes.uncompressedSize) {
        result.status = FrameStatus::Inconsistent;
        return result;
    }
    result.status = FrameStatus::Message;
    result.message = std::move(message);
    return result;
}

namespace {

// The frame in `out` when LZ4 shrinks the message into it (capacity: the message's size).
std::optional<std::size_t> compressInto(ProtocolMessage& message, std::size_t size, std::uint8_t* out) {
    int n = LZ4_compress_default(reinterpret_cast<const char*>(message.header()),
                                 reinterpret_cast<char*>(out + kPrefix), static_cast<int>(size),
                                 static_cast<int>(size));
    if (n <= 0) return std::nullopt;
    ProtocolMessage::writeLe32(out, static_cast<std::uint32_t>(n));
    ProtocolMessage::writeLe32(out + 4, static_cast<std::uint32_t>(size));
    return static_cast<std::size_t>(n) + kPrefix;
}

}  // namespace

FrameWriter::Bytes FrameWriter::encode(ProtocolMessage& message, int compressionLimit, ReplyMemoryBudget* budget) {
    const std::size_t size = message.messageSize();
    std::uint8_t* prefix = message.frameStart();
    ProtocolMessage::writeLe32(prefix + 4, static_cast<std::uint32_t>(size));
    const bool worthIt = compressionLimit < 0 || size > static_cast<std::size_t>(compressionLimit);
    if (worthIt && size + kPrefix <= kRetainedBuffer && grown(buffer_, size + kPrefix)) {
        if (std::optional<std::size_t> n = compressInto(message, size, buffer_.data())) {
            return {buffer_.data(), *n, true};
        }
    } else if (worthIt && size + kPrefix > kRetainedBuffer && budget && compressLarge(size, *budget)) {
        // Kept until written() either way: giving the room back under the
        // caller's write lock could wake a waiter there.
        if (std::optional<std::size_t> n = compressInto(message, size, large_.bytes.data())) {
            return {large_.bytes.data(), *n, true};
        }
    }
    ProtocolMessage::writeLe32(prefix, 0);
    return {prefix, size + kPrefix, false};
}

bool FrameWriter::compressLarge(std::size_t size, ReplyMemoryBudget& budget) {
    // Held in large_ at once, so even a failure gives the room back only at written().
    large_.counted = budget.holdSpare(size + kPrefix);
    if (!large_.counted) return false;
    try {
        large_.bytes = RecycledBytes(size + kPrefix);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace tavlink
