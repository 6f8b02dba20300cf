/*
 * Reads frames from a byte source into protocol messages and turns messages into frames. A frame
 * starts with an 8-byte little-endian prefix, the compressed size then the decoded size, and a
 * compressed size of 0 means a plain body. decodeFrame checks the sizes, takes frame-body budget
 * for a large frame, reads the body into a staging buffer the reader keeps, and copies or
 * LZ4-decodes it into an exactly sized message that takes over the grant. readFrame then trims an
 * oversized staging buffer.
 */
#include "net/message_frame.h"

#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavlink {
namespace {

constexpr std::size_t kHeader = ProtocolMessage::kHeaderSize;
constexpr std::size_t kPrefix = ProtocolMessage::kFramePrefix;

// An LZ4 block expands at most about 255-fold; anything claiming more cannot decode.
constexpr std::uint64_t kMaxExpansion = 256;

// Grows by kGrowStep while less than that is held, then doubles what is held, never past total:
// with total at 2.5 times kGrowStep, the capacities go kGrowStep, 2 times, then 2.5 times.
std::size_t nextCapacity(std::size_t have, std::size_t total) {
    std::size_t step = std::max(FrameReader::kGrowStep, have);
    return static_cast<std::size_t>(std::min<std::uint64_t>(total, static_cast<std::uint64_t>(have) + step));
}

// A heap message that holds frame-body budget until it is freed.
class BudgetedMessageBuffer final : public MessageBuffer {
public:
    explicit BudgetedMessageBuffer(std::size_t size) : heap_(size, HeapMessageBuffer::Overwrite{}) {}
    std::uint8_t* data() override { return heap_.data(); }
    std::size_t capacity() const override { return heap_.capacity(); }
    void hold(FrameBodyBudget::Grant grant) { grant_ = std::move(grant); }

private:
    HeapMessageBuffer heap_;
    FrameBodyBudget::Grant grant_;
};

// A message buffer the caller fills whole behind its zeroed frame prefix.
struct BodyBuffer {
    std::unique_ptr<MessageBuffer> buffer;
    BudgetedMessageBuffer* budgeted = nullptr;  // set when the frame holds budget
};

BodyBuffer bodyBuffer(std::size_t size, bool budgeted) {
    BodyBuffer body;
    if (budgeted) {
        auto buffer = std::make_unique<BudgetedMessageBuffer>(kPrefix + size);
        body.budgeted = buffer.get();
        body.buffer = std::move(buffer);
    } else {
        body.buffer = std::make_unique<HeapMessageBuffer>(kPrefix + size, HeapMessageBuffer::Overwrite{});
    }
    std::memset(body.buffer->data(), 0, kPrefix);
    return body;
}

// Once the staging copy is gone the message alone holds budget, until it is freed.
void holdBudget(BodyBuffer& body, std::size_t messageBytes, std::optional<FrameBodyBudget::Grant>& grant) {
    if (!grant || !body.budgeted) return;
    // The grant was taken for the staging copy and the message together; once only the message
    // remains it shrinks to that: a frame of 1000 compressed and 5000 decoded bytes was granted
    // 6000 and keeps 5000.
    grant->shrinkTo(messageBytes);
    body.budgeted->hold(std::move(*grant));
    grant.reset();
}

}  // namespace

// Fills exactly length bytes or fails with the status set: the stop flag is checked before each
// read, a read of 0 bytes is EndOfStream with error 0, and any other failure is ReadError carrying
// errno.
bool FrameReader::readFully(ByteSource& source, std::uint8_t* at, std::size_t length, FrameResult& result) {
    std::size_t done = 0;
    while (done < length) {
        if (source.stopRequested()) {
            result.status = FrameStatus::Stopped;
            return false;
        }
        ssize_t n = source.read(at + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        result.status = n == 0 ? FrameStatus::EndOfStream : FrameStatus::ReadError;
        result.error = n == 0 ? 0 : errno;
        return false;
    }
    return true;
}

// The body arrives in a staging buffer the reader keeps (it grows with the
// bytes that arrive and stays mapped), then moves into a message of exactly
// its size: receiving into freshly allocated pages costs more than the copy.
MessagePtr FrameReader::readPlainBody(ByteSource& source, std::uint32_t size, FrameResult& result,
                                      std::optional<FrameBodyBudget::Grant>& grant) {
    if (!readStaged(source, size, result)) return nullptr;
    BodyBuffer body = bodyBuffer(size, grant.has_value());
    std::memcpy(body.buffer->data() + kPrefix, staging_.data(), size);
    dropLargeStaging();
    holdBudget(body, size, grant);
    return std::make_unique<ProtocolMessage>(std::move(body.buffer));
}

void FrameReader::dropLargeStaging() {
    // A rare huge frame must not pin its size in every connection for good.
    if (staging_.size() > kRetainedStaging) std::vector<std::uint8_t>().swap(staging_);
}

bool FrameReader::takeBudget(ByteSource& source, const FrameSizes& sizes,
                             std::optional<FrameBodyBudget::Grant>& grant, FrameResult& result) {
    const std::size_t body = sizes.compressedSize != 0 ? sizes.compressedSize : sizes.uncompressedSize;
    // Frames whose wire and decoded sizes both stay within kThreshold, and readers without a
    // budget, take nothing and leave grant empty.
    if (!budget_ || std::max<std::size_t>(body, sizes.uncompressedSize) <= FrameBodyBudget::kThreshold) return true;
    // Asks for staging and message together, so a plain frame of n bytes asks for 2n. The acquire
    // is given the source's stop check to give up on and a notice that the reader is waiting; an
    // empty grant counts as a stop.
    grant = budget_->acquire(
        body + sizes.uncompressedSize, [&] { return source.stopRequested(); }, [&] { source.waitingForBudget(); });
    if (grant) return true;
    result.status = FrameStatus::Stopped;
    return false;
}

// Each read asks for at most kReadPiece bytes, so a large body on a slow link
// still returns to the caller (and counts as a sign of life) as it arrives.
bool FrameReader::readStaged(ByteSource& source, std::uint32_t size, FrameResult& result) {
    // Staging grows with the bytes that have arrived, so a frame that claims a large size takes
    // memory only as its bytes come; the first size bytes of staging_ then hold the body.
    std::size_t have = 0;
    while (have < size) {
        std::size_t want = nextCapacity(have, size);
        if (staging_.size() < want) staging_.resize(want);
        while (have < want) {
            std::size_t piece = std::min(want - have, kReadPiece);
            if (!readFully(source, staging_.data() + have, piece, result)) return false;
            have += piece;
        }
    }
    return true;
}

// decodeFrame returns early on most failures, so trimming here covers every path, failed frames
// included.
FrameResult FrameReader::readFrame(ByteSource& source) {
    FrameResult result = decodeFrame(source);
    dropLargeStaging();
    return result;
}

FrameResult FrameReader::decodeFrame(ByteSource& source) {
    FrameResult result;
    std::uint8_t head[8];
    if (!readFully(source, head, sizeof(head), result)) {
        result.inHeader = true;
        return result;
    }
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

    std::optional<FrameBodyBudget::Grant> grant;
    if (!takeBudget(source, sizes, grant, result)) return result;
    MessagePtr message;
    if (sizes.compressedSize == 0) {
        message = readPlainBody(source, sizes.uncompressedSize, result, grant);
        if (!message) return result;
    } else {
        // Checked before the body is read: with 100 compressed bytes at most 25600 decoded bytes
        // can be claimed.
        if (sizes.uncompressedSize > static_cast<std::uint64_t>(sizes.compressedSize) * kMaxExpansion) {
            result.status = FrameStatus::Undecodable;
            return result;
        }
        if (!readStaged(source, sizes.compressedSize, result)) return result;
        BodyBuffer body = bodyBuffer(sizes.uncompressedSize, grant.has_value());
        // LZ4_decompress_safe writes at most the decoded size after the prefix and returns a
        // negative count for malformed input; a shorter but valid result is rejected as well.
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(staging_.data()),
                                    reinterpret_cast<char*>(body.buffer->data() + kPrefix),
                                    static_cast<int>(sizes.compressedSize), static_cast<int>(sizes.uncompressedSize));
        if (n < 0 || static_cast<std::uint32_t>(n) != sizes.uncompressedSize) {
            result.status = FrameStatus::Undecodable;
            return result;
        }
        dropLargeStaging();
        holdBudget(body, sizes.uncompressedSize, grant);
        message = std::make_unique<ProtocolMessage>(std::move(body.buffer));
    }
    // The header's own payload length must account for every decoded byte after kHeader; otherwise
    // the message and its grant are freed on return.
    if (kHeader + static_cast<std::uint64_t>(message->payloadLength()) != sizes.uncompressedSize) {
        result.status = FrameStatus::Inconsistent;
        return result;
    }
    result.status = FrameStatus::Message;
    result.message = std::move(message);
    return result;
}

FrameWriter::Bytes FrameWriter::encode(ProtocolMessage& message, int compressionLimit) {
    const std::size_t size = message.messageSize();
    std::uint8_t* prefix = message.frameStart();
    ProtocolMessage::writeLe32(prefix + 4, static_cast<std::uint32_t>(size));
    // A negative limit compresses every message, any other only those longer than it: with a limit
    // of 1024, a 900-byte message goes plain.
    if (compressionLimit < 0 || size > static_cast<std::size_t>(compressionLimit)) {
        if (buffer_.size() < size + kPrefix) buffer_.resize(size + kPrefix);
        // The output room is the message size, and LZ4_compress_default returns 0 when its output
        // does not fit there, so a message that would grow falls back to a plain frame.
        int n = LZ4_compress_default(reinterpret_cast<const char*>(message.header()),
                                     reinterpret_cast<char*>(buffer_.data() + kPrefix), static_cast<int>(size),
                                     static_cast<int>(size));
        if (n > 0) {
            ProtocolMessage::writeLe32(buffer_.data(), static_cast<std::uint32_t>(n));
            ProtocolMessage::writeLe32(buffer_.data() + 4, static_cast<std::uint32_t>(size));
            // The frame lives in buffer_, which the next encode reuses and may reallocate.
            return {buffer_.data(), static_cast<std::size_t>(n) + kPrefix, true};
        }
    }
    // A compressed size of 0 marks the plain frame, sent straight from the message's bytes.
    ProtocolMessage::writeLe32(prefix, 0);
    return {prefix, size + kPrefix, false};
}

}  // namespace tavlink
