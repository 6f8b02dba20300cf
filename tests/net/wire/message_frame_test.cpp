#include "net/wire/message_frame.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "net/memory/reply_memory.h"
#include "tests/support/protocol_client.h"

namespace tavlink {
namespace {

// Hands out the bytes in slices of at most `slice`, then reports the end of
// the stream; with readAhead the reader may ask for more than it needs.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes, std::size_t slice = SIZE_MAX, bool readAhead = false)
        : bytes_(std::move(bytes)), slice_(slice), readAhead_(readAhead) {}
    bool readsAhead() const override { return readAhead_; }
    ssize_t read(std::uint8_t* buffer, std::size_t length) override {
        std::size_t n = std::min({length, slice_, bytes_.size() - at_});
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    bool stopRequested() override { return false; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t slice_;
    bool readAhead_;
    std::size_t at_ = 0;
};

MessagePtr makeMessage(std::uint8_t type, std::vector<std::uint8_t> payload) {
    auto message = ProtocolMessage::create(type, static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(message->payload(), payload.data(), payload.size());
    for (int i = 0; i < 5; ++i) message->setContext(i, 100 + i);
    message->setDeviceAddress(9);
    message->setReserved(0xabcd);
    return message;
}

std::vector<std::uint8_t> randomBytes(std::size_t n) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

std::vector<std::uint8_t> wire(FrameWriter::Bytes bytes) { return {bytes.data, bytes.data + bytes.size}; }

TEST(MessageFrame, RoundTripsAndCompressesOnlyAboveTheLimitWhenItPays) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        bool compressed;
    };
    std::vector<Case> cases{
        {"empty", {}, false},
        {"exactly the limit", std::vector<std::uint8_t>(351, 0), false},
        {"one byte over the limit", std::vector<std::uint8_t>(352, 0), true},
        {"incompressible", randomBytes(100000), false},
        {"regular, within the retained buffer", std::vector<std::uint8_t>(100000, 3), true},
        // Its compressed copy would take memory no budget counts.
        {"regular, above the retained buffer", std::vector<std::uint8_t>(1 << 20, 3), false},
    };
    for (const Case& c : cases) {
        auto message = makeMessage(18, c.payload);
        FrameWriter writer;
        FrameWriter::Bytes bytes = writer.encode(*message, 384);
        EXPECT_EQ(bytes.compressed, c.compressed) << c.name;
        EXPECT_EQ(ProtocolMessage::readLe32(bytes.data + 4), 33 + c.payload.size()) << c.name;
        if (!c.compressed) {
            EXPECT_EQ(ProtocolMessage::readLe32(bytes.data), 0u) << c.name;
        }
        MemorySource source(wire(bytes), 1000);
        FrameReader reader;
        FrameResult result = reader.readFrame(source);
        ASSERT_EQ(result.status, FrameStatus::Message) << c.name;
        ASSERT_EQ(result.message->messageSize(), message->messageSize()) << c.name;
        EXPECT_EQ(std::memcmp(result.message->header(), message->header(), message->messageSize()), 0) << c.name;
    }
}

// A message beyond the retained buffer is compressed into a buffer of its own
// only while the reply budget spares room for it (half its capacity stays
// for the replies themselves), and the budget counts that buffer until the
// frame is written.
TEST(MessageFrame, LargeMessagesAreCompressedOnlyWhileTheReplyBudgetSparesRoom) {
    constexpr std::size_t kLarge = 1 << 20;
    const std::size_t frame = kLarge + 33 + 8;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::size_t capacity;
        std::size_t heldBefore;  // by replies already counted
        bool compressed;
    };
    const Case cases[] = {
        {"regular, with room", std::vector<std::uint8_t>(kLarge, 3), 64u << 20, 0, true},
        {"regular, just within half the budget", std::vector<std::uint8_t>(kLarge, 3), 4 * frame, frame, true},
        {"regular, past half the budget", std::vector<std::uint8_t>(kLarge, 3), 4 * frame, frame + 1, false},
        {"incompressible, with room", randomBytes(kLarge), 64u << 20, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyMemoryBudget budget(c.capacity);
        auto replies = std::make_shared<ReplyMemory>(budget);
        replies->add(c.heldBefore);
        auto message = makeMessage(18, c.payload);
        FrameWriter writer;
        FrameWriter::Bytes bytes = writer.encode(*message, 384, &budget);
        EXPECT_EQ(bytes.compressed, c.compressed);
        EXPECT_EQ(replies->held(), c.heldBefore) << "a connection's own bound counts the buffer";
        MemorySource source(wire(bytes), 1 << 16);
        FrameReader reader;
        FrameResult result = reader.readFrame(source);
        ASSERT_EQ(result.status, FrameStatus::Message);
        ASSERT_EQ(result.message->messageSize(), message->messageSize());
        EXPECT_EQ(std::memcmp(result.message->header(), message->header(), message->messageSize()), 0);
        const std::size_t spared = budget.held() - c.heldBefore;
        if (c.compressed) {
            EXPECT_EQ(spared, frame);
        }
        {
            FrameWriter::LargeFrame done = writer.written();
            EXPECT_EQ(budget.held() - c.heldBefore, spared) << "given back before it was dropped";
        }
        EXPECT_EQ(budget.held(), c.heldBefore);
        replies->release(c.heldBefore);
    }
}

TEST(MessageFrame, ReadsFramesBackToBackInAnySlicing) {
    // Plain and compressed, below, at and above the inbox size.
    const std::size_t sizes[] = {0, 5000, 10, FrameReader::kInboxSize - 41, FrameReader::kInboxSize,
                                 3 * FrameReader::kInboxSize, 7};
    FrameWriter writer;
    std::vector<std::uint8_t> stream;
    for (std::size_t size : sizes) {
        auto message = makeMessage(2, randomBytes(size));
        if (size == 5000) std::fill(message->payload(), message->payload() + size, 1);
        auto bytes = wire(writer.encode(*message, 384));
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    struct Case {
        std::size_t slice;
        bool readAhead;
    } cases[] = {{1, false}, {1, true}, {4099, false}, {4099, true}, {SIZE_MAX, true}};
    // With a budget, a plain body beyond the inbox is read into pages of its own.
    for (const Case& c : cases) {
        for (bool budgeted : {false, true}) {
            SCOPED_TRACE(testing::Message() << "slice " << c.slice << " read-ahead " << c.readAhead << " budget "
                                            << budgeted);
            MemorySource source(stream, c.slice, c.readAhead);
            FrameBodyBudget budget(64u << 20);
            FrameBodyCache cache(8u << 20);
            FrameReader reader = budgeted ? FrameReader(&budget, &cache) : FrameReader();
            for (std::size_t size : sizes) {
                FrameResult result = reader.readFrame(source);
                ASSERT_EQ(result.status, FrameStatus::Message);
                ASSERT_EQ(result.message->payloadLength(), size);
                if (size == 5000) {
                    EXPECT_EQ(result.message->payload()[size - 1], 1);
                } else if (size > 0) {
                    EXPECT_EQ(std::memcmp(result.message->payload(), randomBytes(size).data(), size), 0) << size;
                }
            }
            FrameResult end = reader.readFrame(source);
            EXPECT_EQ(end.status, FrameStatus::EndOfStream);
            EXPECT_TRUE(end.inHeader);
        }
    }
}

TEST(MessageFrame, AcceptsTheLargestFrame) {
    test::ClientMessage big = test::ClientMessage::of(18, std::vector<std::uint8_t>(52428800 - 33, 0));
    MemorySource source(test::encodeFrame(big, test::Compression::Always));
    FrameReader reader;
    FrameResult result = reader.readFrame(source);
    ASSERT_EQ(result.status, FrameStatus::Message);
    EXPECT_EQ(result.message->payloadLength(), 52428800u - 33);
}

TEST(MessageFrame, LargeBodiesHoldBudgetWhileTheirMessageLives) {
    FrameBodyBudget budget(64u << 20);
    FrameReader reader(&budget);
    const std::size_t payload = (2u << 20) + 5;
    struct Case {
        const char* name;
        test::Compression compression;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"plain", test::Compression::Never, randomBytes(payload)},
        {"compressed", test::Compression::Always, std::vector<std::uint8_t>(payload, 3)},
        {"largest, compressed", test::Compression::Always, std::vector<std::uint8_t>(52428800 - 33, 0)},
    };
    for (const Case& c : cases) {
        test::ClientMessage sent = test::ClientMessage::of(18, c.bytes);
        MemorySource source(test::encodeFrame(sent, c.compression), 100000);
        FrameResult result = reader.readFrame(source);
        ASSERT_EQ(result.status, FrameStatus::Message) << c.name;
        ASSERT_EQ(result.message->payloadLength(), c.bytes.size()) << c.name;
        EXPECT_EQ(std::memcmp(result.message->payload(), c.bytes.data(), c.bytes.size()), 0) << c.name;
        // Its pages, whole: what is mapped is what is counted.
        EXPECT_EQ(budget.used(), FrameBodyCache::stepped(8 + 33 + c.bytes.size())) << c.name;
        result.message.reset();
        EXPECT_EQ(budget.used(), 0u) << c.name;
    }
    // A body that ends early or does not decode gives its budget back at once.
    auto whole = test::encodeFrame(test::ClientMessage::of(18, randomBytes(payload)), test::Compression::Never);
    MemorySource cut(std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
    EXPECT_EQ(reader.readFrame(cut).status, FrameStatus::EndOfStream);
    std::vector<std::uint8_t> junk(8 + (2u << 20), 0xff);
    ProtocolMessage::writeLe32(junk.data(), 2u << 20);
    ProtocolMessage::writeLe32(junk.data() + 4, 3u << 20);
    MemorySource undecodable(junk);
    EXPECT_EQ(reader.readFrame(undecodable).status, FrameStatus::Undecodable);
    EXPECT_EQ(budget.used(), 0u);
}

long minorFaultsOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Every fresh page a body fills is a page fault; freed bodies' pages kept for
// the next large frames are already there.
TEST(MessageFrame, LargeBodiesOneAfterAnotherReuseTheFreedBodysPages) {
    const std::size_t payload = 3u << 19;  // 1.5 MiB
    const long pages = static_cast<long>(payload / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    const auto plain = test::encodeFrame(test::ClientMessage::of(18, randomBytes(payload)), test::Compression::Never);
    const auto packed = test::encodeFrame(test::ClientMessage::of(18, std::vector<std::uint8_t>(payload, 3)),
                                          test::Compression::Always);
    struct Case {
        const char* name;
        std::size_t cacheBound;
        bool reused;
    };
    const Case cases[] = {
        {"a fresh mapping each frame", 0, false},
        {"freed bodies kept", 8u << 20, true},
    };
    constexpr int kFrames = 8;
    // The first frame's pages grow as it arrives; the thread sanitizer's
    // shadow of pages that moved so is made on their next use.
    constexpr int kWarmUp = 2;
    for (const Case& c : cases) {
        for (const auto* bytes : {&plain, &packed}) {
            FrameBodyBudget budget(64u << 20);
            FrameBodyCache cache(c.cacheBound);
            FrameReader reader(&budget, &cache);
            // The sources hold copies of the frame: made before counting.
            std::vector<std::unique_ptr<MemorySource>> sources;
            for (int i = 0; i < kWarmUp + kFrames; ++i) {
                sources.push_back(std::make_unique<MemorySource>(*bytes, 100000));
            }
            auto readOne = [&](MemorySource& source) {
                FrameResult result = reader.readFrame(source);
                ASSERT_EQ(result.status, FrameStatus::Message) << c.name;
                ASSERT_EQ(result.message->payloadLength(), payload) << c.name;
            };
            for (int i = 0; i < kWarmUp; ++i) readOne(*sources[i]);
            const long before = minorFaultsOfThisThread();
            for (int i = kWarmUp; i < kWarmUp + kFrames; ++i) readOne(*sources[i]);
            const long faults = minorFaultsOfThisThread() - before;
            if (c.reused)
                EXPECT_LT(faults, pages) << c.name << (bytes == &plain ? ", plain: " : ", compressed: ") << faults
                                         << " faults for " << kFrames << " frames";
            else
                EXPECT_GE(faults, kFrames * pages / 2) << c.name << ": " << faults << " faults";
            EXPECT_LE(cache.heldBytes(), c.cacheBound) << c.name;
            EXPECT_EQ(budget.used(), 0u) << c.name;
        }
    }
}

// Plain bodies beyond the inbox (a bulk OUT request's, say) are read into
// pages held by the budget while the message lives; after the first frames the
// freed bodies' pages are reused, so a stream of them costs no page faults.
// A reader whose plain bodies beyond the inbox go into pages, with room for
// many; and the payload sizes of such bodies, one just beyond the inbox.
struct PagedReader {
    FrameBodyBudget budget{64u << 20};
    FrameBodyCache cache{8u << 20};
    FrameReader reader{&budget, &cache};
};
constexpr std::size_t kBeyondTheInbox[] = {FrameReader::kInboxSize + 13, std::size_t{256u << 10} + 13};

TEST(MessageFrame, PlainBodiesBeyondTheInboxReuseTheFreedBodysPages) {
    const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t payload : kBeyondTheInbox) {
        PagedReader paged;
        FrameBodyBudget& budget = paged.budget;
        FrameBodyCache& cache = paged.cache;
        FrameReader& reader = paged.reader;
        const auto bytes = randomBytes(payload);
        const auto wireBytes = test::encodeFrame(test::ClientMessage::of(18, bytes), test::Compression::Never);
        constexpr int kWarmUp = 2, kFrames = 8;
        std::vector<std::unique_ptr<MemorySource>> sources;
        for (int i = 0; i < kWarmUp + kFrames; ++i) sources.push_back(std::make_unique<MemorySource>(wireBytes, 20000));
        long before = 0;
        for (int i = 0; i < kWarmUp + kFrames; ++i) {
            if (i == kWarmUp) before = minorFaultsOfThisThread();
            FrameResult result = reader.readFrame(*sources[i]);
            ASSERT_EQ(result.status, FrameStatus::Message) << payload;
            ASSERT_EQ(result.message->payloadLength(), payload);
            EXPECT_EQ(std::memcmp(result.message->payload(), bytes.data(), payload), 0) << payload;
            EXPECT_EQ(budget.used(), FrameBodyCache::stepped(8 + 33 + payload)) << payload;
        }
        const long faults = minorFaultsOfThisThread() - before;
        EXPECT_LT(faults, static_cast<long>(payload / pageSize)) << payload << ": " << faults << " faults for "
                                                                 << kFrames << " frames";
        EXPECT_EQ(budget.used(), 0u) << payload;
        EXPECT_LE(cache.heldBytes(), cache.bound());
    }
}

// Holds a whole stream, as a socket with pipelined frames does, and records
// where each read put its bytes.
class RecordingSource final : public ByteSource {
public:
    explicit RecordingSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    bool readsAhead() const override { return true; }
    ssize_t read(std::uint8_t* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, bytes_.size() - at_);
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        reads_.emplace_back(buffer, n);
        return static_cast<ssize_t>(n);
    }
    bool stopRequested() override { return false; }
    void forgetReads() { reads_.clear(); }
    // Bytes the reads since forgetReads put straight into [begin, end).
    std::size_t readInto(const std::uint8_t* begin, const std::uint8_t* end) const {
        std::size_t total = 0;
        for (const auto& [at, n] : reads_) {
            const std::uint8_t* from = std::max<const std::uint8_t*>(at, begin);
            const std::uint8_t* to = std::min<const std::uint8_t*>(at + n, end);
            if (from < to) total += static_cast<std::size_t>(to - from);
        }
        return total;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::vector<std::pair<std::uint8_t*, std::size_t>> reads_;
};

// A client streaming bulk OUT data sends such frames back to back. Once one
// body has gone into pages, the reader stops reading ahead, so the next bodies
// are read straight into their pages instead of into the inbox and copied.
TEST(MessageFrame, StreamedBodiesBeyondTheInboxAreReadStraightIntoTheirPages) {
    for (std::size_t payload : kBeyondTheInbox) {
        PagedReader paged;
        FrameReader& reader = paged.reader;
        const auto bytes = randomBytes(payload);
        const auto one = test::encodeFrame(test::ClientMessage::of(18, bytes), test::Compression::Never);
        constexpr int kFrames = 5;
        std::vector<std::uint8_t> stream;
        for (int i = 0; i < kFrames; ++i) stream.insert(stream.end(), one.begin(), one.end());
        RecordingSource source(std::move(stream));
        for (int i = 0; i < kFrames; ++i) {
            source.forgetReads();
            FrameResult result = reader.readFrame(source);
            ASSERT_EQ(result.status, FrameStatus::Message) << payload;
            ASSERT_EQ(result.message->payloadLength(), payload);
            EXPECT_EQ(std::memcmp(result.message->payload(), bytes.data(), payload), 0) << payload;
            if (i == 0) continue;  // the first one's start came with the read ahead of its prefix
            const std::uint8_t* body = result.message->payload() - ProtocolMessage::kHeaderSize;
            EXPECT_EQ(source.readInto(body, result.message->payload() + payload), ProtocolMessage::kHeaderSize + payload)
                << payload << ", frame " << i;
        }
    }
}

// Such a body draws on the budget only when all of it is free at once: one
// behind a large body that holds the budget (trickling in, say) is read at
// once the way it was before, never kept waiting for it.
TEST(MessageFrame, APlainBodyBeyondTheInboxNeverWaitsForTheBudget) {
    FrameBodyBudget budget(4u << 20);
    FrameBodyCache cache(1u << 20);
    auto large = budget.acquire(budget.capacity(), [] { return false; });
    ASSERT_TRUE(large);
    const auto bytes = randomBytes(std::size_t{256u << 10} + 13);
    MemorySource source(test::encodeFrame(test::ClientMessage::of(18, bytes), test::Compression::Never), 20000);
    FrameReader reader(&budget, &cache);
    FrameResult result = reader.readFrame(source);
    ASSERT_EQ(result.status, FrameStatus::Message);
    ASSERT_EQ(result.message->payloadLength(), bytes.size());
    EXPECT_EQ(std::memcmp(result.message->payload(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(budget.used(), budget.capacity()) << "nothing more was taken";
}

std::vector<std::uint8_t> frame(std::uint32_t compressed, std::uint32_t uncompressed, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> out(8);
    ProtocolMessage::writeLe32(out.data(), compressed);
    ProtocolMessage::writeLe32(out.data() + 4, uncompressed);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> header(std::uint32_t payloadLength, std::size_t payloadBytes) {
    std::vector<std::uint8_t> m(33 + payloadBytes, 0);
    ProtocolMessage::writeLe32(m.data() + 29, payloadLength);
    return m;
}


TEST(MessageFrame, RefusesFramesThatAreNotConsistent) {
    auto block = test::lz4Block(header(100, 100));
    auto n = static_cast<std::uint32_t>(block.size());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        FrameStatus status;
    };
    std::vector<Case> cases{
        {"compressed size too big", frame(52428801, 40, {}), FrameStatus::TooBig},
        {"uncompressed size too big", frame(0, 52428801, {}), FrameStatus::TooBig},
        {"shorter than a header", frame(0, 32, std::vector<std::uint8_t>(32)), FrameStatus::Inconsistent},
        {"payload length larger", frame(0, 40, header(8, 7)), FrameStatus::Inconsistent},
        {"payload length smaller", frame(0, 40, header(6, 7)), FrameStatus::Inconsistent},
        {"payload length wrapping", frame(0, 33, header(0xffffffff, 0)), FrameStatus::Inconsistent},
        {"block expands short", frame(n, 134, block), FrameStatus::Undecodable},
        {"block expands long", frame(n, 132, block), FrameStatus::Undecodable},
        {"garbage block", frame(4, 40, {0xff, 0xff, 0xff, 0xff}), FrameStatus::Undecodable},
        {"more expansion than LZ4 can give", frame(1, 52428800, {0}), FrameStatus::Undecodable},
        {"compressed header with wrong length", frame(static_cast<std::uint32_t>(test::lz4Block(header(5, 100)).size()), 133,
                                                      test::lz4Block(header(5, 100))),
         FrameStatus::Inconsistent},
        {"stream ends in the body", frame(0, 100, header(67, 10)), FrameStatus::EndOfStream},
    };
    for (const Case& c : cases) {
        MemorySource source(c.bytes);
        FrameReader reader;
        FrameResult result = reader.readFrame(source);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_FALSE(result.message) << c.name;
    }
}

}  // namespace
}  // namespace tavlink

namespace tavlink {
namespace {

// At every read the source checks that what is mapped for bodies is no more
// than what the budget has granted; it can also end after `upTo` bytes, as a
// peer that sends a frame's header and then stops would.
class MappingWatcher final : public ByteSource {
public:
    MappingWatcher(std::vector<std::uint8_t> bytes, const FrameBodyBudget& budget, std::size_t slice,
                   std::size_t upTo = SIZE_MAX)
        : bytes_(std::move(bytes)), budget_(budget), slice_(slice), upTo_(std::min(upTo, bytes_.size())),
          base_(mappedBodyBytes()) {}
    ssize_t read(std::uint8_t* buffer, std::size_t length) override {
        check();
        std::size_t n = std::min({length, slice_, upTo_ - at_});
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    bool stopRequested() override { return false; }
    void check() {
        const std::size_t mapped = mappedBodyBytes() - base_;
        mostMapped_ = std::max(mostMapped_, mapped);
        if (mapped > budget_.used()) ++overBudget_;
    }
    std::size_t mostMapped() const { return mostMapped_; }
    int overBudget() const { return overBudget_; }

private:
    std::vector<std::uint8_t> bytes_;
    const FrameBodyBudget& budget_;
    std::size_t slice_;
    std::size_t upTo_;
    std::size_t base_;
    std::size_t at_ = 0;
    std::size_t mostMapped_ = 0;
    int overBudget_ = 0;
};

// Half regular, half random: its LZ4 block is larger than a step.
std::vector<std::uint8_t> halfCompressible(std::size_t n) {
    std::vector<std::uint8_t> bytes = randomBytes(n);
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n / 2), 5);
    return bytes;
}

// Before, a frame's header mapped its whole body (and a compressed one its
// block besides) before any of it was paid for.
TEST(FrameBodyMapping, PagesAreMappedOnlyAsTheBudgetIsGrantedAndTheBodyArrivesIntact) {
    struct Case {
        const char* name;
        test::Compression compression;
        std::vector<std::uint8_t> payload;
    };
    const Case cases[] = {
        {"plain", test::Compression::Never, randomBytes((5u << 20) + 3)},
        {"compressed over several steps", test::Compression::Always, halfCompressible((6u << 20) + 11)},
        {"compressed within one step", test::Compression::Always, std::vector<std::uint8_t>((3u << 20) + 1, 9)},
        {"the largest, compressed", test::Compression::Always, halfCompressible(52428800 - 33)},
    };
    for (const Case& c : cases) {
        FrameBodyBudget budget(64u << 20);
        FrameReader reader(&budget);
        const auto bytes = test::encodeFrame(test::ClientMessage::of(18, c.payload), c.compression);
        MappingWatcher source(bytes, budget, 256 * 1024);
        FrameResult result = reader.readFrame(source);
        ASSERT_EQ(result.status, FrameStatus::Message) << c.name;
        ASSERT_EQ(result.message->payloadLength(), c.payload.size()) << c.name;
        EXPECT_EQ(std::memcmp(result.message->payload(), c.payload.data(), c.payload.size()), 0) << c.name;
        source.check();
        EXPECT_EQ(source.overBudget(), 0) << c.name << ": mapped past the grant; at most " << source.mostMapped();
        EXPECT_LE(source.mostMapped(), budget.used() + FrameBodyCache::stepped(c.payload.size() / 256 + 64))
            << c.name;
        result.message.reset();
        EXPECT_EQ(budget.used(), 0u) << c.name;
        EXPECT_EQ(mappedBodyBytes(), 0u) << c.name;
    }
}

TEST(FrameBodyMapping, AHeaderAndAFewBytesMapOneStepAtMost) {
    for (std::uint32_t compressed : {0u, 40u << 20}) {
        FrameBodyBudget budget(512u << 20);
        FrameReader reader(&budget);
        std::vector<std::uint8_t> start(8 + 1024, 0);
        ProtocolMessage::writeLe32(start.data(), compressed);
        ProtocolMessage::writeLe32(start.data() + 4, ProtocolMessage::kMaxFrameSize);
        MappingWatcher source(start, budget, SIZE_MAX);
        EXPECT_EQ(reader.readFrame(source).status, FrameStatus::EndOfStream);
        EXPECT_EQ(source.overBudget(), 0) << compressed;
        EXPECT_LE(source.mostMapped(), kFrameBodyThreshold) << compressed;
        EXPECT_EQ(budget.used(), 0u);
        EXPECT_EQ(mappedBodyBytes(), 0u);
    }
}

// A frame that could not fit the whole budget is refused before anything is
// mapped for it: one whose block and message would pass it could never arrive.
TEST(FrameBodyMapping, AFrameLargerThanTheWholeBudgetIsRefused) {
    FrameBodyBudget budget(8u << 20);
    FrameReader reader(&budget);
    const auto bytes =
        test::encodeFrame(test::ClientMessage::of(18, randomBytes(9u << 20)), test::Compression::Never);
    MappingWatcher source(bytes, budget, SIZE_MAX);
    EXPECT_EQ(reader.readFrame(source).status, FrameStatus::TooBig);
    EXPECT_EQ(source.mostMapped(), 0u);
    EXPECT_EQ(budget.used(), 0u);
}

// The system's refusal of pages (address space gone) ends the frame with
// ENOMEM, whichever step it comes at; nothing stays mapped or counted.
TEST(FrameBodyMapping, NoRoomForPagesEndsTheFrameWithOutOfMemory) {
    struct Case {
        const char* name;
        test::Compression compression;
        std::size_t limit;
    };
    const Case cases[] = {
        {"plain, at the first step", test::Compression::Never, 0},
        {"plain, at a later step", test::Compression::Never, 2u << 20},
        {"compressed, when it expands", test::Compression::Always, 4u << 20},
    };
    for (const Case& c : cases) {
        FrameBodyBudget budget(64u << 20);
        FrameBodyCache cache(8u << 20);
        FrameReader reader(&budget, &cache);
        const auto bytes = test::encodeFrame(test::ClientMessage::of(18, halfCompressible(6u << 20)), c.compression);
        MappingWatcher source(bytes, budget, SIZE_MAX);
        setBodyPagesLimit(c.limit);
        FrameResult result = reader.readFrame(source);
        setBodyPagesLimit(SIZE_MAX);
        EXPECT_EQ(result.status, FrameStatus::ReadError) << c.name;
        EXPECT_EQ(result.error, ENOMEM) << c.name;
        EXPECT_EQ(budget.used(), 0u) << c.name;
        cache.releaseAll();
        EXPECT_EQ(mappedBodyBytes(), 0u) << c.name;
        EXPECT_EQ(cache.heldBytes(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace tavlink
