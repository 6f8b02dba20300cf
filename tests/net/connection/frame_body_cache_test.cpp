// The pages kept for large frame bodies: reuse, the bound, the idle release,
// and the process-wide cache under a real connection.
#include "net/memory/frame_body_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "net/connection/connection.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/memory/frame_body_budget.h"
#include "runtime/limits.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socketpair_connection.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kBodyMiB = 1u << 20;

// Whether the page at `at` is still mapped in this process.
bool isMapped(const void* at) {
    unsigned char resident = 0;
    void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) &
                                         ~(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1));
    return ::mincore(page, 1, &resident) == 0;
}

TEST(FrameBodyCache, AFreedBodyIsTakenAgainByTheNextOfItsSizeOnly) {
    FrameBodyCache cache(8 * kBodyMiB);
    BodyPages first = cache.take(3 * kBodyMiB / 2 + 41);
    ASSERT_NE(first.data(), nullptr);
    ASSERT_GE(first.size(), 3 * kBodyMiB / 2 + 41);
    std::memset(first.data(), 7, first.size());
    std::uint8_t* const at = first.data();
    const std::size_t size = first.size();
    cache.give(std::move(first));
    EXPECT_EQ(cache.keptBytes(), size);
    EXPECT_TRUE(isMapped(at));

    // A body of another size does not take it.
    BodyPages other = cache.take(5 * kBodyMiB / 2);
    ASSERT_NE(other.data(), nullptr);
    EXPECT_NE(other.data(), at);
    EXPECT_EQ(cache.keptBytes(), size);
    // One a few bytes longer does, and finds its bytes resident.
    BodyPages again = cache.take(3 * kBodyMiB / 2 + 1000);
    EXPECT_EQ(again.data(), at);
    EXPECT_EQ(again.size(), size);
    EXPECT_EQ(again.data()[size - 1], 7);
    EXPECT_EQ(cache.keptCount(), 0u);
    cache.give(std::move(again));
    cache.give(std::move(other));
    EXPECT_EQ(cache.keptCount(), 2u);
}

TEST(FrameBodyCache, NeverHoldsMoreThanItsBoundKeptOrLentAndMakesRoomByDroppingTheLongestKept) {
    const std::size_t body = 3 * kBodyMiB / 2;
    FrameBodyCache cache(4 * kBodyMiB);  // two such bodies
    // Three bodies in flight at once, then freed: the first freed goes.
    std::vector<BodyPages> held;
    for (int i = 0; i < 3; ++i) held.push_back(cache.take(body));
    std::vector<std::uint8_t*> at;
    for (BodyPages& pages : held) {
        ASSERT_NE(pages.data(), nullptr);
        at.push_back(pages.data());
        cache.give(std::move(pages));
        EXPECT_LE(cache.heldBytes(), cache.bound());
    }
    EXPECT_EQ(cache.keptCount(), 2u);
    EXPECT_FALSE(isMapped(at[0]));
    EXPECT_TRUE(isMapped(at[1]));
    EXPECT_TRUE(isMapped(at[2]));

    // Kept pages lent to frames still count: a fresh body freed meanwhile is
    // not kept beside them.
    BodyPages lentA = cache.take(body), lentB = cache.take(body);
    EXPECT_EQ(cache.keptCount(), 0u);
    EXPECT_EQ(cache.heldBytes(), 2 * lentA.size());
    BodyPages fresh = cache.take(body);
    std::uint8_t* const freshAt = fresh.data();
    cache.give(std::move(fresh));
    EXPECT_FALSE(isMapped(freshAt));
    EXPECT_LE(cache.heldBytes(), cache.bound());
    cache.give(std::move(lentA));
    cache.give(std::move(lentB));
    EXPECT_EQ(cache.keptCount(), 2u);

    // One larger than the whole bound is never kept, and leaves the others.
    BodyPages huge = cache.take(5 * kBodyMiB);
    std::uint8_t* const hugeAt = huge.data();
    cache.give(std::move(huge));
    EXPECT_FALSE(isMapped(hugeAt));
    EXPECT_EQ(cache.keptCount(), 2u);
    EXPECT_LE(cache.heldBytes(), cache.bound());
}

TEST(FrameBodyCache, GivesBackWhatWasNotUsedForItsIdleTime) {
    FrameBodyCache cache(8 * kBodyMiB);
    const std::int64_t before = monotonicMillis();
    BodyPages pages = cache.take(2 * kBodyMiB);
    std::uint8_t* const at = pages.data();
    cache.give(std::move(pages));
    const std::int64_t after = monotonicMillis();

    cache.releaseIdle(before + kKeptFrameBodyIdleMs - 1);
    EXPECT_EQ(cache.keptCount(), 1u);
    EXPECT_TRUE(isMapped(at));
    cache.releaseIdle(after + kKeptFrameBodyIdleMs);
    EXPECT_EQ(cache.keptCount(), 0u);
    EXPECT_EQ(cache.keptBytes(), 0u);
    EXPECT_FALSE(isMapped(at));
}

TEST(FrameBodyCache, TheProcessBudgetLeavesRoomForWhatTheProcessKeeps) {
    const std::size_t whole = defaultFrameBodyBudget();
    EXPECT_EQ(frameBodyBudget().capacity() + frameBodyCache().bound(), whole);
    EXPECT_GE(frameBodyCache().bound(), 2 * (kFrameBodyThreshold + FrameBodyCache::kStep));
    EXPECT_LE(frameBodyCache().bound(), kKeptFrameBodyCeiling);
}

// A large request over a real connection leaves its pages kept, and the
// connection timer gives them back once they have been idle.
TEST(FrameBodyCache, AConnectionsLargeBodyIsKeptThenGivenBackWhenIdle) {
    frameBodyCache().releaseAll();
    std::uint16_t id = 0;
    auto client = test::connectOverSocketpair(0x0a000001, &id);
    // A type nothing here handles: read whole, then freed.
    const std::vector<std::uint8_t> payload(3 * kBodyMiB / 2, 5);
    ASSERT_TRUE(client->sendRaw(test::encodeFrame(test::ClientMessage::of(250, payload), test::Compression::Never)));
    auto kept = [] { return frameBodyCache().keptBytes() >= 3 * kBodyMiB / 2; };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!kept() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(kept());
    while (frameBodyCache().keptCount() != 0 && std::chrono::steady_clock::now() < deadline + 30s)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(frameBodyCache().keptCount(), 0u);
    removeConnection(id, "test end");
    waitForConnectionWatchers();
}

}  // namespace
}  // namespace tavlink
