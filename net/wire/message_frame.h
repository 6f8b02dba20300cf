#pragma once
// A message on the byte stream: u32 compressed size (0: not compressed), u32
// uncompressed size (header + payload), then an LZ4 block or the message itself.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/memory/frame_body_budget.h"
#include "net/memory/frame_body_cache.h"
#include "net/memory/reply_memory.h"
#include "net/wire/protocol_message.h"
#include "runtime/limits.h"
#include "runtime/recycled_records.h"

namespace tavlink {

struct FrameSizes {
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
};

// Where the receiver takes its bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // > 0 bytes read, 0 at the end of the stream, < 0 failure with errno set.
    virtual ssize_t read(std::uint8_t* buffer, std::size_t length) = 0;
    // As read, but returns once some bytes have arrived; asked for more than
    // the frame needs only where readsAhead.
    virtual ssize_t readSome(std::uint8_t* buffer, std::size_t length) { return read(buffer, length); }
    virtual bool readsAhead() const { return false; }
    // Whether each frame arrives as a unit that reads must take whole: after
    // its size prefix, the body in exactly one read, never in pieces.
    virtual bool framesArriveWhole() const { return false; }
    // Checked before every read; true ends the frame unfinished.
    virtual bool stopRequested() = 0;
    // Called now and then while the receiver waits for frame-body budget.
    virtual void waitingForBudget() {}
    // Whether a frame above the budget's threshold may draw on it; one that
    // may not is refused as too big before any of its body is taken.
    virtual bool mayDrawOnBudget() { return true; }
    // A frame has been read whole (or reading it ended).
    virtual void frameDone() {}
};

enum class FrameStatus {
    Message,        // a consistent message was decoded
    Stopped,        // the source asked to stop
    EndOfStream,    // read returned 0
    ReadError,      // read failed (errno in FrameResult::error)
    TooBig,         // a size field above the frame limit
    Undecodable,    // the LZ4 block does not expand to exactly the uncompressed size
    Inconsistent,   // uncompressed size below a header, or disagreeing with the payload length
};

struct FrameResult {
    FrameStatus status = FrameStatus::Stopped;
    MessagePtr message;
    FrameSizes sizes;
    bool inHeader = false;  // the stream ended or failed while reading the 8-byte header
    int error = 0;
};

// Reads frames one after another. Its buffers grow with the bytes that actually
// arrive, so a frame header alone never makes it reserve the announced size.
// Frames up to kInboxSize arrive through an inbox that takes whatever the
// source holds, so a small frame costs one read and several pipelined frames
// share one; larger bodies are read straight into place. After a body read
// into pages of its own it reads no further ahead than it needs until a frame
// fits the inbox again: in a stream of such frames each body then lands in
// its pages, not in the inbox to be copied out.
// With a budget, a frame above its threshold (or a plain one beyond the inbox
// whose whole size is free, once its connection may draw on the budget) takes
// budget as its body is read, its pages mapped only as the budget is granted, and the message
// carries it until it is freed; with a cache, such a body's pages come from
// it and go back to it. A frame whose body the heap or the system has no
// room for ends with ReadError and ENOMEM.
class FrameReader {
public:
    static constexpr std::size_t kGrowStep = 64 * 1024;
    static constexpr std::size_t kInboxSize = 64 * 1024;
    // The staging buffer is kept between frames up to this size (a 64 KiB
    // message's body fits), so every connection keeps little; larger bodies
    // grow it afresh. With a budget, plain bodies beyond the inbox (when the
    // budget has their size free) and all those above kFrameBodyThreshold are
    // read into pages of their own instead.
    static constexpr std::size_t kRetainedStaging = 2 * kInboxSize;

    explicit FrameReader(FrameBodyBudget* budget = nullptr, FrameBodyCache* cache = nullptr)
        : budget_(budget), cache_(cache) {}

    FrameResult readFrame(ByteSource& source);

private:
    FrameResult decodeFrame(ByteSource& source);
    bool readFully(ByteSource& source, std::uint8_t* at, std::size_t length, FrameResult& result);
    // Until the inbox holds need bytes (at most kInboxSize).
    bool fill(ByteSource& source, std::size_t need, FrameResult& result);
    std::size_t buffered() const { return inboxEnd_ - inboxBegin_; }
    const std::uint8_t* inboxData() const { return inbox_.get() + inboxBegin_; }
    void consume(std::size_t length) { inboxBegin_ += length; }
    // Copies up to length buffered bytes out; how many.
    std::size_t takeBuffered(std::uint8_t* at, std::size_t length);
    MessagePtr decodeInboxBody(const FrameSizes& sizes, FrameResult& result);
    MessagePtr readPlainBody(ByteSource& source, std::uint32_t size, FrameResult& result);
    bool needsBudget(const FrameSizes& sizes) const;
    // The whole grant for a plain body beyond the inbox, when it is free now.
    std::optional<FrameBodyBudget::Grant> pagesIfFree(const FrameSizes& sizes, ByteSource& source);
    // Takes bytes (more) for the frame's grant; false when the source
    // stopped while waiting.
    // total: what the frame takes in all.
    bool takeBudget(ByteSource& source, std::size_t bytes, std::size_t total,
                    std::optional<FrameBodyBudget::Grant>& grant, FrameResult& result);
    // Reads length bytes to the pages at `at`, mapping and paying for them
    // as they come, up to total bytes of pages.
    bool readGranted(ByteSource& source, BodyPages& pages, std::size_t at, std::size_t length, std::size_t total,
                     std::optional<FrameBodyBudget::Grant>& grant, FrameResult& result);
    // grant: what the body was already given (none: it takes it as it arrives).
    MessagePtr readBudgetedBody(ByteSource& source, const FrameSizes& sizes, FrameResult& result,
                                std::optional<FrameBodyBudget::Grant> grant);
    // Reads size bytes into staging_.
    bool readStaged(ByteSource& source, std::uint32_t size, FrameResult& result);

    FrameBodyBudget* budget_;
    FrameBodyCache* cache_;
    std::vector<std::uint8_t> staging_;
    // Not zeroed: an idle connection keeps only the pages its frames touched.
    std::unique_ptr<std::uint8_t[]> inbox_;
    std::size_t inboxBegin_ = 0;
    std::size_t inboxEnd_ = 0;
    bool bodiesInPages_ = false;  // the last body went into pages: no reading ahead
};

// Turns messages into frames. Compresses into a buffer it keeps, of
// kRetainedBuffer at most. A larger message is compressed into a buffer of
// its own only while the reply budget spares room for it (counted there until
// the frame is written); otherwise it goes out uncompressed, which costs its
// peer nothing and the daemon no memory that no budget counts.
class FrameWriter {
public:
    static constexpr std::size_t kRetainedBuffer = 2 * FrameReader::kInboxSize;

    struct Bytes {
        const std::uint8_t* data;
        std::size_t size;
        bool compressed;
    };

    // The buffer of a large frame and what the budget counts of it, freed by
    // whoever drops it.
    struct LargeFrame {
        RecycledBytes bytes;
        std::optional<ReplyMemoryBudget::Spare> counted;
    };

    FrameWriter() = default;
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Fills the message's frame prefix (or a compression buffer) and returns
    // what goes on the wire, valid until written(). Messages up to
    // compressionLimit bytes, those above the retained buffer that `budget`
    // (none: no room) spares no buffer for, and those LZ4 cannot shrink go
    // out uncompressed in place.
    Bytes encode(ProtocolMessage& message, int compressionLimit, ReplyMemoryBudget* budget = nullptr);
    // The last frame encode returned is on the wire (or given up). The caller
    // drops what it returns once it has let go of its write lock, so giving
    // the room back wakes nobody under that lock.
    LargeFrame written() { return std::move(large_); }

private:
    // A buffer for the frame of a message of `size` bytes, counted in the
    // budget; false when it spares no room.
    bool compressLarge(std::size_t size, ReplyMemoryBudget& budget);

    std::vector<std::uint8_t> buffer_;
    LargeFrame large_;
};

}  // namespace tavlink
