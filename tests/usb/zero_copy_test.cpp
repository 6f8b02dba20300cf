/*
 * Exercises the pool of usbfs-mapped URB buffers against the simulated device. allocUrbBuffer
 * chooses between a mapping and a heap buffer from the engine's zero-copy flag, whether the
 * address is known, and the minimum length. releaseUrbBuffer returns a mapping to the pool for its
 * endpoint, and zeroCopySweepOnce unmaps a mapping only when it has stayed idle across two sweeps.
 * Each test starts from an empty pool with zero copy enabled, and releases every buffer it takes
 * so the pool counts stay predictable.
 */
#include "usb/zero_copy.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/usb/engine_fixture.h"

namespace tavlink::test {
namespace {

class ZeroCopyTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Emptying the pool first keeps mappings left by an earlier test from being handed out
        // here and skewing the counts.
        destroyZeroCopyPool();
        engine->setZeroCopyOk(true);
    }
    // Reads the header kept with each buffer; mapped == 1 means the buffer lives in a usbfs
    // mapping and not on the heap.
    static bool mapped(const void* data) { return urbBufferHeader(data)->mapped == 1; }
};

TEST_F(ZeroCopyTest, HeapBuffersWhenTheDeviceCannotMapOrTheReplyIsSmall) {
    // minimum is the smallest length worth mapping, with 0 meaning any length. So 1000 < 16384
    // falls back to the heap, and 16384 itself is mapped.
    struct Case {
        const char* name;
        bool zeroCopyOk;
        std::uint32_t address;
        std::uint32_t length;
        std::int32_t minimum;
        bool mapped;
    } cases[] = {
        {"device flag clear", false, kAddress, 65536, 0, false},
        {"unknown device", true, kAddress + 1, 65536, 0, false},
        {"below the minimum", true, kAddress, 1000, 16384, false},
        {"at the minimum", true, kAddress, 16384, 16384, true},
        {"no minimum maps any length", true, kAddress, 10, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->setZeroCopyOk(c.zeroCopyOk);
        void* data = allocUrbBuffer(c.address, 0x81, c.length, c.minimum);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(mapped(data), c.mapped);
        // A buffer may be larger than asked for but never smaller. The memset checks that the
        // whole requested length is writable.
        EXPECT_GE(urbBufferHeader(data)->length, c.length);
        std::memset(data, 0x5A, c.length);
        releaseUrbBuffer(data);
    }
}

TEST_F(ZeroCopyTest, ReleasedMappingServesTheSameEndpointAgain) {
    void* first = allocUrbBuffer(kAddress, 0x81, 65536, 0);
    ASSERT_TRUE(mapped(first));
    EXPECT_EQ(static_cast<std::uint8_t*>(first)[65535], 0) << "a fresh mapping reads as zeros";
    static_cast<std::uint8_t*>(first)[0] = 7;
    releaseUrbBuffer(first);
    // A request for 1000 bytes gets the idle 65536-byte mapping back, since it is large enough.
    void* again = allocUrbBuffer(kAddress, 0x81, 1000, 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(urbBufferHeader(again)->length, 65536u);
    EXPECT_EQ(static_cast<std::uint8_t*>(again)[0], 7) << "a reused mapping holds what its last user left";
    void* otherEndpoint = allocUrbBuffer(kAddress, 0x82, 1000, 0);
    EXPECT_NE(otherEndpoint, first);
    // A mapping still held is not handed out twice, so a third mapping is made: three in all.
    void* whileInUse = allocUrbBuffer(kAddress, 0x81, 1000, 0);
    EXPECT_NE(whileInUse, first);
    EXPECT_EQ(device->mappings(), 3u);
    for (void* data : {again, otherEndpoint, whileInUse}) releaseUrbBuffer(data);
}

TEST_F(ZeroCopyTest, RefusedMappingFallsBackAndAccessDeniedSwitchesZeroCopyOff) {
    struct Case {
        int error;
        bool stillOn;
    } cases[] = {{ENOMEM, true}, {EACCES, false}};
    for (const Case& c : cases) {
        engine->setZeroCopyOk(true);
        device->setMmapError(c.error);
        void* data = allocUrbBuffer(kAddress, 0x81, 65536, 0);
        // Both errors fall back to a heap buffer. Only EACCES also turns zero copy off for the
        // engine; ENOMEM leaves it on.
        EXPECT_FALSE(mapped(data));
        EXPECT_EQ(engine->zeroCopyOk(), c.stillOn) << c.error;
        releaseUrbBuffer(data);
    }
}

TEST_F(ZeroCopyTest, SweeperUnmapsAMappingOnlyAfterTwoIdleSweeps) {
    void* idle = allocUrbBuffer(kAddress, 0x81, 4096, 0);
    void* busy = allocUrbBuffer(kAddress, 0x82, 4096, 0);
    releaseUrbBuffer(idle);
    zeroCopySweepOnce();
    EXPECT_EQ(zeroCopyPoolSize(), 2u) << "the first sweep only marks";
    // A claim between sweeps clears the mark.
    void* reclaimed = allocUrbBuffer(kAddress, 0x81, 4096, 0);
    ASSERT_EQ(reclaimed, idle);
    releaseUrbBuffer(reclaimed);
    // The mapping is marked again after the reclaim, and the next sweep unmaps it. Idle therefore
    // has to survive two sweeps in a row with no claim between them.
    zeroCopySweepOnce();
    EXPECT_EQ(zeroCopyPoolSize(), 2u);
    zeroCopySweepOnce();
    EXPECT_EQ(zeroCopyPoolSize(), 1u);
    for (int i = 0; i < 5; ++i) zeroCopySweepOnce();
    EXPECT_EQ(zeroCopyPoolSize(), 1u) << "a mapping in use is never unmapped";
    std::memset(busy, 1, 4096);
    releaseUrbBuffer(busy);
}

TEST_F(ZeroCopyTest, MappingReleasedAfterItsDeviceIsGoneReturnsToThePool) {
    void* data = allocUrbBuffer(kAddress, 0x81, 4096, 0);
    // Released after shutdown, the mapping still goes back to the pool, and two sweeps later it is
    // gone. With the device gone, a new request for its address gets a heap buffer.
    engine->shutdown();
    releaseUrbBuffer(data);
    EXPECT_EQ(zeroCopyPoolSize(), 1u);
    zeroCopySweepOnce();
    zeroCopySweepOnce();
    EXPECT_EQ(zeroCopyPoolSize(), 0u);
    void* heap = allocUrbBuffer(kAddress, 0x81, 4096, 0);
    EXPECT_FALSE(mapped(heap));
    releaseUrbBuffer(heap);
}

TEST_F(ZeroCopyTest, TransferLandsInAMappedReplyAndItsStaleTailIsCleared) {
    auto* data = static_cast<std::uint8_t*>(allocUrbBuffer(kAddress, 0x81, 4096, 0));
    ASSERT_TRUE(mapped(data));
    std::memset(data, 0xEE, 4096);  // what an earlier user left
    releaseUrbBuffer(data);
    auto* reply = static_cast<std::uint8_t*>(allocUrbBuffer(kAddress, 0x81, 4096, 0));
    ASSERT_EQ(reply, data);
    // The simulated device answers with status 0 and 1000 bytes, less than the 4096 asked for.
    device->setResponder([](const usbdevfs_urb&) {
        return std::optional<SimulatedUsbDevice::Completion>(SimulatedUsbDevice::Completion{0, 1000});
    });
    queueDeviceOp(bulkOp(0x81, 4096, reply, results.transfer(1)));
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.get(1).length, 1000u);
    EXPECT_EQ(reply[999], SimulatedUsbDevice::inByte(0x81, 999));
    // The 0xEE left by the earlier user must be gone from every byte past the 1000 received.
    for (int i = 1000; i < 4096; ++i) ASSERT_EQ(reply[i], 0) << i;
    releaseUrbBuffer(reply);
}

TEST_F(ZeroCopyTest, SweeperThreadStartsAndStopsPromptly) {
    ASSERT_EQ(startZeroCopySweeper(), 0);
    auto started = std::chrono::steady_clock::now();
    stopZeroCopySweeper();
    // Puts a bound on how long stopping the sweeper may take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavlink::test
