/*
 * Drives the USB device engine against a simulated usbfs device from the EngineTest fixture. Ops
 * go in through queueDeviceOp, and the device keeps each submitted URB pending until the test
 * completes it, unless a responder or completeEverySubmission answers it during submission.
 * results records every callback by id, and waitFor blocks until that many answers have arrived.
 * The tests check how bulk, interrupt, control and iso requests are split into URBs and flagged,
 * how short, failed, refused and hung URBs are reported, that each transfer is answered once and
 * on the reaper thread, and what callers get when the device is unplugged or removed.
 */
#include "usb/device_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/usb/engine_fixture.h"
#include "usb/device_control.h"

namespace tavlink::test {
namespace {

using Completion = SimulatedUsbDevice::Completion;

// Checks the first length bytes against the simulated device's IN pattern. The index is taken
// modulo urbSize, so the pattern starts again at each URB boundary. A failed ASSERT_EQ returns
// only from this helper, so the calling test goes on running.
void expectDevicePattern(const std::vector<std::uint8_t>& data, std::uint8_t endpoint, std::uint64_t length,
                         std::uint64_t urbSize) {
    for (std::uint64_t i = 0; i < length; ++i) {
        ASSERT_EQ(data[i], SimulatedUsbDevice::inByte(endpoint, i % urbSize)) << "byte " << i;
    }
}

// Forward and Reverse complete the pending URBs in submission order or backwards, and Random
// shuffles them. RacingSubmission lets a responder finish about half of the URBs inside their own
// submission, then shuffles the rest.
enum class Order { Forward, Reverse, Random, RacingSubmission };

// Several multi-URB transfers in flight at once; however the URBs come back,
// each transfer completes exactly once with all of its bytes.
TEST_F(EngineTest, TransfersCompleteOnceWhateverOrderTheirUrbsComeBackIn) {
    // The zero-length transfer still needs one URB, so every transfer is answered through the
    // reaper path.
    const std::vector<std::uint32_t> lengths = {40000, 0, 16384, 50000, 100};
    // URBs per round with the 16384-byte pieces seen in the next test: 40000 gives
    // 16384+16384+7232, which is 3; 0 gives 1; 16384 gives 1; 50000 gives 3×16384 plus 848, which
    // is 4; and 100 gives 1. That makes 10 in all.
    const std::size_t urbsPerRound = 3 + 1 + 1 + 4 + 1;
    int id = 0;
    for (Order order : {Order::Forward, Order::Reverse, Order::Random, Order::RacingSubmission}) {
        for (unsigned seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(order) << " seed " << seed);
            std::mt19937 random(seed);
            if (order == Order::RacingSubmission) {
                // Some URBs complete before their submission returns, the rest later in random order.
                device->setResponder([&random](const usbdevfs_urb&) -> std::optional<Completion> {
                    if (random() % 2) return Completion{};
                    return std::nullopt;
                });
            }
            std::vector<std::vector<std::uint8_t>> buffers;
            for (std::uint32_t length : lengths) buffers.emplace_back(length + 1, 0xAA);
            const int first = id;
            // The counters are read before queueing, so each round waits only for its own answers
            // and URBs and not for earlier rounds'.
            const std::size_t before = results.total();
            const std::size_t submittedBefore = device->submitted();
            for (std::size_t t = 0; t < lengths.size(); ++t) {
                queueDeviceOp(bulkOp(0x81, lengths[t], buffers[t].data(), results.transfer(id++)));
            }
            std::vector<usbdevfs_urb*> urbs;
            if (order == Order::RacingSubmission) {
                // Wait until every URB was submitted, then finish what is left.
                for (int spin = 0; spin < 20000 && device->submitted() < submittedBefore + urbsPerRound; ++spin) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // Holds only the URBs the responder left unanswered, so its size varies from seed
                // to seed.
                urbs = device->pending();
            } else {
                ASSERT_TRUE(device->waitPending(urbsPerRound));
                urbs = device->pending();
                ASSERT_EQ(urbs.size(), urbsPerRound);
            }
            if (order == Order::Reverse) std::reverse(urbs.begin(), urbs.end());
            if (order == Order::Random || order == Order::RacingSubmission) std::shuffle(urbs.begin(), urbs.end(), random);
            for (usbdevfs_urb* urb : urbs) device->complete(urb);
            ASSERT_TRUE(results.waitFor(before + lengths.size()));
            // Clearing the responder keeps the next round's Forward, Reverse or Random orders from
            // having URBs completed behind the test's back.
            device->setResponder(nullptr);
            for (std::size_t t = 0; t < lengths.size(); ++t) {
                TransferResult result = results.get(first + static_cast<int>(t));
                EXPECT_EQ(result.calls, 1);
                EXPECT_EQ(result.status, 0);
                EXPECT_EQ(result.length, lengths[t]);
                EXPECT_EQ(result.connection, 9);
                expectDevicePattern(buffers[t], 0x81, lengths[t], kSmallUrbSize);
                EXPECT_EQ(buffers[t][lengths[t]], 0xAA) << "wrote past the transfer";
            }
        }
    }
    // After shutdown, no transfer from any of the 48 rounds may have been answered a second time.
    engine->shutdown();
    for (int i = 0; i < id; ++i) EXPECT_EQ(results.get(i).calls, 1) << "transfer " << i;
}

TEST_F(EngineTest, BulkUrbsCarryTypeEndpointFlagsAndStreamId) {
    std::vector<std::uint8_t> in(40000);
    auto op = bulkOp(0x81, 40000, in.data(), results.transfer(1));
    // Short-not-ok must be copied onto every piece of the split transfer, not only onto the first.
    op->bulkFlags = kShortNotOkFlag;
    queueDeviceOp(std::move(op));
    std::vector<std::uint8_t> out(10);
    op = bulkOp(0x02, 10, out.data(), results.transfer(2));
    op->urbType = USBDEVFS_URB_TYPE_INTERRUPT;
    op->streamId = 5;
    queueDeviceOp(std::move(op));
    // Four URBs: three pieces of the 40000-byte IN transfer and one for the 10-byte OUT transfer.
    ASSERT_TRUE(device->waitPending(4));
    std::vector<usbdevfs_urb*> urbs = device->pending();
    // Only the second and later pieces carry the continuation flag, and each piece's buffer
    // pointer advances by 16384 bytes.
    const std::uint32_t cont = USBDEVFS_URB_BULK_CONTINUATION, snok = USBDEVFS_URB_SHORT_NOT_OK;
    struct Expected {
        unsigned char type, endpoint;
        int length;
        unsigned flags, stream;
        std::uint8_t* buffer;
    } expected[] = {
        {USBDEVFS_URB_TYPE_BULK, 0x81, 16384, snok, 0, in.data()},
        {USBDEVFS_URB_TYPE_BULK, 0x81, 16384, snok | cont, 0, in.data() + 16384},
        {USBDEVFS_URB_TYPE_BULK, 0x81, 7232, snok | cont, 0, in.data() + 32768},
        // A stream id makes it bulk whatever type the request named.
        {USBDEVFS_URB_TYPE_BULK, 0x02, 10, 0, 5, out.data()},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(urbs[i]->type, expected[i].type) << i;
        EXPECT_EQ(urbs[i]->endpoint, expected[i].endpoint) << i;
        EXPECT_EQ(urbs[i]->buffer_length, expected[i].length) << i;
        EXPECT_EQ(urbs[i]->flags, expected[i].flags) << i;
        EXPECT_EQ(urbs[i]->stream_id, expected[i].stream) << i;
        EXPECT_EQ(urbs[i]->buffer, expected[i].buffer) << i;
    }
    for (usbdevfs_urb* urb : urbs) device->complete(urb);
    // Both transfers must be answered before in and out leave scope, because the engine still
    // holds pointers into them.
    ASSERT_TRUE(results.waitFor(2));
}

// A continuation refused after a short URB: the bytes received count, the
// rest of the reply is zeros, and an earlier error is never overwritten.
TEST_F(EngineTest, RefusedContinuationKeepsWhatTheFirstUrbReported) {
    // The first case completes 100 bytes with status 0, so 100 bytes count and the rest of the
    // buffer is zeroed. The second case fails the first URB with -EPIPE, so that status and zero
    // bytes are reported.
    struct Case {
        Completion first;
        std::int32_t status;
        std::uint32_t length;
    } cases[] = {{{0, 100}, 0, 100}, {{-EPIPE, 0}, -EPIPE, 0}};
    int id = 0;
    for (const Case& c : cases) {
        bool answered = false;
        // Answers only the first URB during its submission and leaves any later URB unanswered.
        // With this responder, the device's submitted count shows whether the continuations were
        // accepted.
        device->setResponder([&](const usbdevfs_urb&) -> std::optional<Completion> {
            if (answered) return std::nullopt;
            answered = true;
            return c.first;
        });
        std::vector<std::uint8_t> in(40000, 0xAA);
        queueDeviceOp(bulkOp(0x81, 40000, in.data(), results.transfer(id)));
        ASSERT_TRUE(results.waitFor(id + 1));
        TransferResult result = results.get(id++);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.length, c.length);
        expectDevicePattern(in, 0x81, c.length, kSmallUrbSize);
        EXPECT_TRUE(std::all_of(in.begin() + c.length, in.end(), [](std::uint8_t b) { return b == 0; }))
            << "stale bytes left in the reply";
        // submitted() counts across both cases, so after case n it must equal n, one accepted URB
        // per transfer.
        EXPECT_EQ(device->submitted(), static_cast<std::size_t>(id)) << "only the first URB was taken";
        // The refused pieces must not be left counted as in flight.
        EXPECT_EQ(engine->inFlightCount(), 0u);
    }
}

// The kernel refuses continuations only on bulk endpoints: an interrupt
// transfer longer than the URB limit must reach it whole, or a short report
// would leave its other pieces waiting for later reports.
TEST_F(EngineTest, InterruptTransferLongerThanTheUrbLimitIsOneUrb) {
    struct Case {
        std::uint8_t endpoint;
        Completion answer;
        std::uint32_t length;
    } cases[] = {{0x81, {0, 8}, 8}, {0x02, {0, -1}, 40000}};
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.endpoint));
        const std::size_t before = device->submitted();
        device->setResponder([&](const usbdevfs_urb&) -> std::optional<Completion> { return c.answer; });
        std::vector<std::uint8_t> data(40000, 0xAA);
        auto op = bulkOp(c.endpoint, 40000, data.data(), results.transfer(id));
        op->urbType = USBDEVFS_URB_TYPE_INTERRUPT;
        queueDeviceOp(std::move(op));
        ASSERT_TRUE(results.waitFor(id + 1));
        TransferResult result = results.get(id++);
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.length, c.length);
        // Exactly one URB per 40000-byte interrupt transfer, even though bulk splits at 16384.
        EXPECT_EQ(device->submitted(), before + 1);
        EXPECT_EQ(engine->inFlightCount(), 0u);
        // Only IN replies write into the buffer, so only there must the bytes past the 8 received
        // be zeroed.
        if (c.endpoint & 0x80) {
            EXPECT_TRUE(std::all_of(data.begin() + 8, data.end(), [](std::uint8_t b) { return b == 0; }));
        }
    }
}

TEST_F(EngineTest, StalledEndpointFailsUntilItsHaltIsCleared) {
    // The bulk OUT to 0x02 is queued first, so it fails on the stall before the clear-halt op
    // runs.
    device->stallEndpoint(0x02);
    std::vector<std::uint8_t> out(64, 1);
    queueDeviceOp(bulkOp(0x02, 64, out.data(), results.transfer(1)));
    auto clear = std::make_unique<DeviceOp>();
    clear->deviceAddress = kAddress;
    clear->kind = kOpClearHalt;
    clear->endpoint = 0x02;
    clear->simpleCallback = results.simple(2);
    queueDeviceOp(std::move(clear));
    // Set only after the first two ops, so the third transfer completes on submission once the
    // halt is cleared.
    device->completeEverySubmission();
    queueDeviceOp(bulkOp(0x02, 64, out.data(), results.transfer(3)));
    ASSERT_TRUE(results.waitFor(3));
    EXPECT_EQ(results.get(1).status, -EPIPE);
    // A stalled transfer reports no bytes sent.
    EXPECT_EQ(results.get(1).length, 0u);
    EXPECT_EQ(results.get(2).status, 0);
    EXPECT_EQ(results.get(3).status, 0);
    EXPECT_EQ(results.get(3).length, 64u);
}

TEST_F(EngineTest, BulkRefusesUrbTypesOtherThanBulkAndInterrupt) {
    std::vector<std::uint8_t> in(8, 0xAA);
    int id = 0;
    // 7 is not a usbfs URB type. It is included to show that unknown values are refused too, not
    // only the named control and iso types.
    for (int type : {USBDEVFS_URB_TYPE_CONTROL, USBDEVFS_URB_TYPE_ISO, 7}) {
        auto op = bulkOp(0x81, 8, in.data(), results.transfer(id++));
        op->urbType = static_cast<std::uint8_t>(type);
        queueDeviceOp(std::move(op));
    }
    ASSERT_TRUE(results.waitFor(3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(results.get(i).status, -EINVAL);
    EXPECT_EQ(device->submitted(), 0u);
    EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(EngineTest, FirstSubmissionFailureCompletesWithItsErrno) {
    // Only the first submission fails, so the first 16384-byte piece is refused and the later
    // pieces are never sent.
    device->failNext(USBDEVFS_SUBMITURB, ENOMEM);
    std::vector<std::uint8_t> in(40000);
    queueDeviceOp(bulkOp(0x81, 40000, in.data(), results.transfer(1)));
    ASSERT_TRUE(results.waitFor(1));
    // The errno comes back negated as the transfer status.
    EXPECT_EQ(results.get(1).status, -ENOMEM);
    EXPECT_EQ(engine->inFlightCount(), 0u);
}

TEST_F(EngineTest, IsoTransferReportsPacketResultsInOrderAndTheLastStartFrame) {
    const int packets = 200;
    // Each 12-byte descriptor holds the packet's length in its first four bytes. The results
    // buffer uses the same stride with length, actual and status at offsets 0, 4 and 8.
    std::vector<std::uint8_t> descriptors(packets * 12, 0);
    for (int i = 0; i < packets; ++i) {
        std::uint32_t length = 192;
        std::memcpy(&descriptors[i * 12], &length, 4);
    }
    std::vector<std::uint8_t> in(packets * 192, 0xAA);
    // Results start as 0xAA so every field the engine fails to write shows up as wrong.
    std::vector<std::uint8_t> packetResults(packets * 12, 0xAA);
    auto op = std::make_unique<DeviceOp>();
    op->deviceAddress = kAddress;
    op->kind = kOpIsoTransfer;
    op->endpoint = 0x83;
    op->isoPacketCount = packets;
    op->isoPackets = descriptors.data();
    op->isoInBuffer = in.data();
    op->isoResults = packetResults.data();
    op->connectionId = 4;
    op->isoCallback = results.transfer(1);
    queueDeviceOp(std::move(op));
    ASSERT_TRUE(device->waitPending(2));
    std::vector<usbdevfs_urb*> urbs = device->pending();
    ASSERT_EQ(urbs.size(), 2u);
    // 200 packets are split into URBs of at most 128 packets: 128 and 72. The second URB's buffer
    // starts after 128×192 = 24576 bytes.
    EXPECT_EQ(urbs[0]->number_of_packets, 128);
    EXPECT_EQ(urbs[1]->number_of_packets, 72);
    EXPECT_EQ(urbs[1]->buffer, in.data() + 128 * 192);
    EXPECT_EQ(urbs[0]->flags, unsigned{USBDEVFS_URB_ISO_ASAP});
    // Completion fields here are status, actual length per packet and start frame. An actual of -1
    // on the next line means full length.
    device->complete(urbs[0], Completion{0, 150, 100});  // every packet of the first URB short
    device->complete(urbs[1], Completion{0, -1, 232});
    ASSERT_TRUE(results.waitFor(1));
    TransferResult result = results.get(1);
    EXPECT_EQ(result.status, 0);
    // 128×150 + 72×192 = 19200 + 13824 = 33024 bytes, summed from the per-packet actual lengths
    // rather than the buffer size.
    EXPECT_EQ(result.length, 128u * 150 + 72u * 192);
    // Start frame 232 comes from the second URB, so the last URB's start frame is the one
    // reported.
    EXPECT_EQ(result.startFrame, 232);
    EXPECT_EQ(result.connection, 4);
    for (int i = 0; i < packets; ++i) {
        std::uint32_t length, actual, status;
        std::memcpy(&length, &packetResults[i * 12], 4);
        std::memcpy(&actual, &packetResults[i * 12 + 4], 4);
        std::memcpy(&status, &packetResults[i * 12 + 8], 4);
        EXPECT_EQ(length, 192u);
        EXPECT_EQ(actual, i < 128 ? 150u : 192u) << "packet " << i;
        EXPECT_EQ(status, 0u);
    }
    // The unfilled tail of each short packet is zeros, not what the buffer held before.
    EXPECT_EQ(in[149], SimulatedUsbDevice::inByte(0x83, 149));
    EXPECT_TRUE(std::all_of(in.begin() + 150, in.begin() + 192, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(EngineTest, ControlInCopiesTheDataStageAndZerosWhatTheDeviceDidNotSend) {
    std::vector<std::uint8_t> in(18, 0xAA);
    // A GET_DESCRIPTOR-style IN request whose setup asks for 18 bytes, little-endian 18, 0.
    queueDeviceOp(controlOp({0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, in.data(), results.transfer(1)));
    ASSERT_TRUE(device->waitPending(1));
    usbdevfs_urb* urb = device->pending()[0];
    EXPECT_EQ(urb->type, USBDEVFS_URB_TYPE_CONTROL);
    // 26 = 8 setup bytes followed by the 18-byte data stage in one URB buffer.
    EXPECT_EQ(urb->buffer_length, 26);
    auto* setup = static_cast<std::uint8_t*>(urb->buffer);
    EXPECT_EQ(std::vector<std::uint8_t>(setup, setup + 8), (std::vector<std::uint8_t>{0x80, 6, 0, 1, 0, 0, 18, 0}));
    device->complete(urb, Completion{0, 10});
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.get(1).status, 0);
    // The reported length covers only the data stage: 10, not 18.
    EXPECT_EQ(results.get(1).length, 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(in[i], SimulatedUsbDevice::inByte(0, i));
    EXPECT_TRUE(std::all_of(in.begin() + 10, in.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(EngineTest, ControlDataStageAboveTheLimitGoesOutAsSeveralRequests) {
    std::vector<std::uint8_t> out(40000);
    // A non-constant pattern is filled so the OUT data is not all zeros.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 3);
    device->completeEverySubmission();
    // wLength is little-endian 0x40, 0x9c, that is 0x9c40 = 40000. That is above the 16384 limit,
    // so it goes out as 16384 + 16384 + 7232 in three submissions, and the reported length is
    // still the full 40000.
    queueDeviceOp(controlOp({0x40, 0x22, 1, 0, 2, 0, 0x40, 0x9c}, out.data(), results.transfer(1)));
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.get(1).status, 0);
    EXPECT_EQ(results.get(1).length, 40000u);
    EXPECT_EQ(device->submitted(), 3u);
}

TEST_F(EngineTest, UrblessControlRequestsUseTheirIoctlsAndCompleteOnTheWorker) {
    struct Case {
        std::array<std::uint8_t, 8> setup;
        unsigned long request;
        long value;
    } cases[] = {
        {{0x01, 11, 2, 0, 1, 0, 0, 0}, USBDEVFS_SETINTERFACE, 1},
        {{0x00, 9, 0, 0, 0, 0, 0, 0}, USBDEVFS_SETCONFIGURATION, -1},
        {{0x00, 9, 2, 0, 0, 0, 0, 0}, USBDEVFS_SETCONFIGURATION, 2},
        {{0x02, 1, 0, 0, 0x81, 0, 0, 0}, USBDEVFS_CLEAR_HALT, 0x81},
    };
    int id = 0;
    for (const Case& c : cases) {
        queueDeviceOp(controlOp(c.setup, nullptr, results.transfer(id)));
        ASSERT_TRUE(results.waitFor(id + 1));
        EXPECT_EQ(results.get(id++).status, 0);
        std::vector<SimulatedUsbDevice::Call> calls = device->calls();
        auto found = std::find_if(calls.begin(), calls.end(), [&c](const SimulatedUsbDevice::Call& call) {
            return call.request == c.request && call.value == c.value;
        });
        EXPECT_NE(found, calls.end()) << "request " << c.value;
    }
    // None of these requests uses a URB, and the last configuration set, 2, is what the engine
    // remembers.
    EXPECT_EQ(device->submitted(), 0u);
    EXPECT_EQ(engine->configurationValue(), 2);
}

TEST_F(EngineTest, ControlUrbThatNeverCompletesIsDiscardedAfterTheTimeout) {
    // No responder is set, so the URB stays pending until the one-second timeout discards it.
    setControlTimeoutSeconds(1);
    std::vector<std::uint8_t> in(18, 0xAA);
    queueDeviceOp(controlOp({0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, in.data(), results.transfer(1)));
    ASSERT_TRUE(results.waitFor(1));
    // A discarded control URB is reported as -ENOENT with one discard call, and the 0xAA buffer
    // comes back zeroed.
    EXPECT_EQ(results.get(1).status, -ENOENT);
    EXPECT_EQ(device->callCount(USBDEVFS_DISCARDURB), 1u);
    EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(EngineTest, EveryHungControlUrbIsDiscardedAndAFailedDiscardIsLogged) {
    LogCapture log;
    setControlTimeoutSeconds(1);
    device->failNext(USBDEVFS_DISCARDURB, EINVAL);
    std::vector<std::uint8_t> first(18), second(18);
    queueDeviceOp(controlOp({0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, first.data(), results.transfer(1)));
    queueDeviceOp(controlOp({0x80, 6, 0x00, 0x02, 0, 0, 18, 0}, second.data(), results.transfer(2)));
    ASSERT_TRUE(device->waitPending(2));
    // One discard is refused, so exactly one transfer ends; the other stays in the kernel.
    ASSERT_TRUE(results.waitFor(1));
    // Both hung URBs got a discard attempt, even though one failed.
    EXPECT_EQ(device->callCount(USBDEVFS_DISCARDURB), 2u);
    EXPECT_EQ(device->pending().size(), 1u);
    EXPECT_EQ(log.count("control timeout (Invalid argument)"), 1u);
    EXPECT_NE(log.text().find("Error 22 discarding urb "), std::string::npos);
    // The URB still in the kernel writes into its buffer when it ends, so it ends here.
    std::vector<usbdevfs_urb*> left = device->pending();
    ASSERT_EQ(left.size(), 1u);
    device->complete(left.front());
    ASSERT_TRUE(results.waitFor(2));
}

// One transfer at a time: the reaper waits in the reap once per completion
// and asks for nothing more, since nothing else is in flight; with nothing in
// flight at all, the stop still wakes it.
TEST_F(EngineTest, ReaperWaitsOncePerCompletionAndTheStopWakesIt) {
    // Each transfer is waited for before the next is queued, so at most one URB is ever in flight.
    constexpr int kTransfers = 50;
    device->completeEverySubmission();
    std::vector<std::uint8_t> in(512);
    for (int i = 1; i <= kTransfers; ++i) {
        queueDeviceOp(bulkOp(0x81, 512, in.data(), results.transfer(i)));
        ASSERT_TRUE(results.waitFor(static_cast<std::size_t>(i)));
    }
    // At most one waiting reap per completion plus the one still blocked at the end.
    // immediateReaps of 0 shows the reaper never polls for more.
    EXPECT_LE(device->waitingReaps(), static_cast<std::size_t>(kTransfers) + 1);
    EXPECT_EQ(device->immediateReaps(), 0u);
    ASSERT_EQ(engine->inFlightCount(), 0u);
    // Nothing is in flight here, so stopReaper returning at all shows the stop interrupts the
    // blocked reap.
    engine->stopReaper();
    EXPECT_EQ(results.total(), static_cast<std::size_t>(kTransfers));
}

// The device's node, except that a submission of the marked buffer returns
// only once the reaper has reaped its URB and waits again: the device was done
// with it before the submitting thread was.
class SlowSubmitReturn final : public UsbfsFile {
public:
    // Opens its own file on the shared device and forwards every call to it.
    SlowSubmitReturn(std::shared_ptr<SimulatedUsbDevice> device) : device_(std::move(device)), inner_(device_->open()) {}
    // Atomic because the test thread marks the buffer while engine threads call ioctl.
    void mark(const void* buffer) { marked_.store(buffer); }

    int ioctl(unsigned long request, void* argument) override {
        // Read before: once submitted, the URB is the reaper's.
        const bool marked = request == USBDEVFS_SUBMITURB && static_cast<usbdevfs_urb*>(argument)->buffer == marked_.load();
        // The count is taken before the submit. Reaching reaps + 1 then means the reaper went back
        // to waiting after this submission began, having reaped the URB the responder finished
        // during it.
        const std::size_t reaps = device_->waitingReaps();
        const int result = inner_->ioctl(request, argument);
        // The wait is bounded at 10 seconds so a broken engine fails the test instead of hanging
        // it.
        if (marked && result == 0) device_->waitWaitingReaps(reaps + 1, std::chrono::seconds(10));
        return result;
    }
    int reap(usbdevfs_urb** urb) override { return inner_->reap(urb); }
    void interruptReap() override { inner_->interruptReap(); }
    void* mapMemory(std::size_t length) override { return inner_->mapMemory(length); }

private:
    std::shared_ptr<SimulatedUsbDevice> device_;
    UsbfsHandle inner_;
    std::atomic<const void*> marked_{nullptr};
};

// Replies to one device leave in the order its transfers completed only if
// one thread answers them all: a transfer whose URB came back before its
// submission returned is answered by the reaper too, not by another thread.
TEST_F(EngineTest, ATransferTheDeviceFinishedBeforeItsSubmissionReturnedIsAnsweredByTheReaper) {
    // The engine is restarted on the wrapper so the early buffer's submission returns only after
    // its URB was reaped.
    auto usbfs = std::make_shared<SlowSubmitReturn>(device);
    startEngine(usbfs);
    std::vector<std::uint8_t> early(512), later(512);
    usbfs->mark(early.data());
    device->setResponder([&](const usbdevfs_urb& urb) -> std::optional<Completion> {
        if (urb.buffer == early.data()) return Completion{};
        return std::nullopt;
    });
    std::mutex mutex;
    std::thread::id answeredOn[2];
    auto recordThread = [&](int which) {
        // Records which thread ran the callback, then forwards to the recorder with zeros so
        // waitFor still counts the answer.
        return [&, which](UserData, std::int32_t, std::uint32_t, std::int16_t, std::int32_t, std::uint16_t) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                answeredOn[which] = std::this_thread::get_id();
            }
            results.transfer(which)(nullptr, 0, 0, 0, 0, 0);
        };
    };
    queueDeviceOp(bulkOp(0x81, 512, early.data(), recordThread(0)));
    ASSERT_TRUE(results.waitFor(1));
    // The later transfer is completed from the test thread through the pending list, so the reaper
    // reaps it normally.
    queueDeviceOp(bulkOp(0x81, 512, later.data(), recordThread(1)));
    ASSERT_TRUE(device->waitPending(1));
    device->complete(device->pending().front());
    ASSERT_TRUE(results.waitFor(2));
    // Held while reading, because the callbacks wrote answeredOn under the same mutex on another
    // thread.
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(answeredOn[0], answeredOn[1]);
}

TEST_F(EngineTest, ControlUrbReapedInTimeIsNotDiscarded) {
    setControlTimeoutSeconds(2);
    device->completeEverySubmission();
    std::vector<std::uint8_t> in(18);
    queueDeviceOp(controlOp({0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, in.data(), results.transfer(1)));
    ASSERT_TRUE(results.waitFor(1));
    // Sleeping 2.5 s runs past the 2 s timeout to show no discard is issued for a URB already
    // reaped.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(device->callCount(USBDEVFS_DISCARDURB), 0u);
}

TEST_F(EngineTest, UnplugAnswersEveryPendingTransferAndLaterOnesFail) {
    std::vector<std::uint8_t> bulk(40000), control(18), iso(3 * 64), packetResults(36);
    std::vector<std::uint8_t> descriptors(36, 0);
    // Sets the first byte of each 12-byte descriptor, so each of the three iso packets is 64 bytes
    // long.
    for (int i = 0; i < 3; ++i) descriptors[i * 12] = 64;
    queueDeviceOp(bulkOp(0x81, 40000, bulk.data(), results.transfer(1)));
    queueDeviceOp(controlOp({0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, control.data(), results.transfer(2)));
    auto op = std::make_unique<DeviceOp>();
    op->deviceAddress = kAddress;
    op->kind = kOpIsoTransfer;
    op->endpoint = 0x83;
    op->isoPacketCount = 3;
    op->isoPackets = descriptors.data();
    op->isoInBuffer = iso.data();
    op->isoResults = packetResults.data();
    op->isoCallback = results.transfer(3);
    queueDeviceOp(std::move(op));
    // Five pending URBs: three bulk pieces, one control and one iso URB for the 3 packets.
    ASSERT_TRUE(device->waitPending(5));
    device->unplug();
    ASSERT_TRUE(results.waitFor(3));
    for (int id : {1, 2, 3}) {
        EXPECT_EQ(results.get(id).calls, 1);
        EXPECT_EQ(results.get(id).status, -ESHUTDOWN) << id;
    }
    queueDeviceOp(bulkOp(0x81, 100, bulk.data(), results.transfer(4)));
    ASSERT_TRUE(results.waitFor(4));
    // After the unplug, new transfers fail at once with -ENODEV instead of the -ESHUTDOWN the
    // pending ones got.
    EXPECT_EQ(results.get(4).status, -ENODEV);
    engine->shutdown();
    // Shutdown must close every file opened on the device.
    EXPECT_EQ(device->openFiles(), 0);
}

// Every kind is answered through its own callback form when its device is gone.
TEST_F(EngineTest, EveryKindIsAnsweredWhenTheDeviceIsGone) {
    struct Case {
        std::uint32_t kind;
        // 0 for the abort kinds, -19 for the rest, when queued while the device was listed but run
        // after its removal.
        std::int32_t queuedBeforeRemoval;  // run by the op thread while the device is removed
    } cases[] = {{kOpClearHalt, -19},      {kOpAbortEndpoint, 0},   {kOpResetEndpoint, -19}, {kOpResetDevice, -19},
                 {kOpResetAndRestore, -19}, {kOpBulkTransfer, -19}, {kOpAllocStreams, -19},  {kOpFreeStreams, -19},
                 {kOpAbortResetClear, 0},  {kOpIsoTransfer, -19},  {kOpControlTransfer, -19}};
    std::vector<std::uint8_t> descriptors(12, 0);
    descriptors[0] = 64;
    std::deque<std::vector<std::uint8_t>> buffers;  // one each: they are answered on different threads
    // Fills every field any kind reads, so one builder serves all eleven kinds.
    auto build = [&](std::uint32_t kind, int id) {
        std::uint8_t* buffer = buffers.emplace_back(64).data();
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kind;
        op->endpoint = 0x81;
        op->connectionId = 3;
        op->simpleCallback = results.simple(id);
        op->streamsCallback = results.streams(id);
        // Every callback form is set under the same id, so whichever form a kind uses is recorded
        // there.
        op->bulkCallback = op->isoCallback = op->controlCallback = results.transfer(id);
        op->urbType = USBDEVFS_URB_TYPE_BULK;
        op->bulkLength = 64;
        op->bulkInBuffer = buffer;
        op->endpointList = {0x81};
        op->numStreams = 4;
        op->isoPacketCount = 1;
        op->isoPackets = descriptors.data();
        op->isoInBuffer = buffer;
        const std::uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
        std::memcpy(op->setup, setup, 8);
        op->controlInBuffer = buffer;
        return op;
    };
    // Queued while the device is still listed, then run while it is removed.
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    // The op thread blocks on the held gate, so the eleven ops queue behind it.
    queueDeviceOp(opThreadBlocker(kAddress, gate));
    std::uint8_t queued = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto op = build(cases[i].kind, static_cast<int>(i));
        op->queuedFlag = &queued;
        queueDeviceOp(std::move(op));
        // A flag of 1 shows the op was queued on the device while it was still listed. It is
        // cleared so the second loop starts from 0.
        EXPECT_EQ(queued, 1);
        queued = 0;
    }
    // Shutdown runs on its own thread because it cannot finish while the op thread is blocked. The
    // loop waits until the engine drops its usbfs, that is, until the device is removed, before
    // releasing the gate.
    std::thread remover([this] { engine->shutdown(); });
    while (engine->usbfs()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hold.unlock();
    remover.join();
    ASSERT_TRUE(results.waitFor(std::size(cases)));
    // And queued after the device has gone: a detached thread answers -19.
    const int later = 100;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto op = build(cases[i].kind, later + static_cast<int>(i));
        op->queuedFlag = &queued;
        queueDeviceOp(std::move(op));
        // No op is queued on the removed device, so the flag stays 0.
        EXPECT_EQ(queued, 0);
    }
    ASSERT_TRUE(results.waitFor(2 * std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "kind " << cases[i].kind);
        TransferResult before = results.get(static_cast<int>(i));
        EXPECT_EQ(before.calls, 1);
        EXPECT_EQ(before.status, cases[i].queuedBeforeRemoval);
        TransferResult after = results.get(later + static_cast<int>(i));
        EXPECT_EQ(after.calls, 1);
        EXPECT_EQ(after.status, -19);
        // The connection id is checked only for the kinds this condition selects.
        if (cases[i].kind >= kOpBulkTransfer && cases[i].kind != kOpAbortResetClear) {
            EXPECT_EQ(after.connection, 3);
        }
    }
    // Neither pass submitted a URB, though the bulk, iso and control ops carried buffers.
    EXPECT_EQ(device->submitted(), 0u);
}

TEST_F(EngineTest, RemovalDiscardsUrbsInFlightAndAnswersThemOnce) {
    std::vector<std::uint8_t> in(40000);
    queueDeviceOp(bulkOp(0x81, 40000, in.data(), results.transfer(1)));
    // Three URBs are in flight: the 40000-byte transfer's 16384, 16384 and 7232-byte pieces.
    ASSERT_TRUE(device->waitPending(3));
    engine->shutdown();
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.get(1).calls, 1);
    // Reaped in the short wait the removal allows or left over: either way a device that has gone.
    EXPECT_EQ(results.get(1).status, -19);
    // Shutdown issues one discard per in-flight URB, yet the transfer is answered only once.
    EXPECT_EQ(device->callCount(USBDEVFS_DISCARDURB), 3u);
    EXPECT_EQ(device->openFiles(), 0);
}

TEST_F(EngineTest, StreamsOpsPassTheKernelsResult) {
    auto alloc = std::make_unique<DeviceOp>();
    alloc->deviceAddress = kAddress;
    alloc->kind = kOpAllocStreams;
    alloc->numStreams = 8;
    alloc->endpointList = {0x81, 0x02};
    alloc->connectionId = 6;
    alloc->streamsCallback = results.streams(1);
    queueDeviceOp(std::move(alloc));
    auto tooMany = std::make_unique<DeviceOp>();
    tooMany->deviceAddress = kAddress;
    tooMany->kind = kOpFreeStreams;
    // A free request listing 31 endpoints is answered -1 by the engine itself, and FREE_STREAMS is
    // never called.
    tooMany->endpointList = std::vector<std::uint8_t>(31, 0x81);
    tooMany->streamsCallback = results.streams(2);
    queueDeviceOp(std::move(tooMany));
    ASSERT_TRUE(results.waitFor(2));
    // The kernel's result for the allocation, 8 streams, is passed back as the status together
    // with connection 6.
    EXPECT_EQ(results.get(1).status, 8);
    EXPECT_EQ(results.get(1).connection, 6);
    EXPECT_EQ(results.get(2).status, -1);
    EXPECT_EQ(device->callCount(USBDEVFS_FREE_STREAMS), 0u);
}

}  // namespace
}  // namespace tavlink::test
