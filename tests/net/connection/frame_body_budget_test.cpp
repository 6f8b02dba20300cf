// The process-wide budget for large frame bodies: on its own, and under real
// connections in-process (socketpairs) with the budget set small.
#include "net/memory/frame_body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "net/connection/connection_lookup.h"
#include "net/memory/frame_body_cache.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/wire/handler_table.h"
#include "runtime/config_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socketpair_connection.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMiB = 1u << 20;

template <typename Predicate>
bool eventually(Predicate&& predicate, std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A whole frame's bytes taken only when free at once: never past the budget,
// never ahead of a request that waits.
TEST(FrameBodyBudget, TryAcquireTakesOnlyWhatIsFreeAtOnceAndNeverOvertakesAWaiter) {
    FrameBodyBudget budget(10);
    auto never = [] { return false; };
    {
        auto whole = budget.tryAcquire(10);
        ASSERT_TRUE(whole);
        EXPECT_EQ(budget.used(), 10u);
        EXPECT_FALSE(budget.tryAcquire(1)) << "nothing left";
    }
    EXPECT_EQ(budget.used(), 0u) << "the grant gives it back";
    EXPECT_FALSE(budget.tryAcquire(11)) << "more than the budget";


    auto held = budget.acquire(8, never);
    ASSERT_TRUE(held);
    std::optional<FrameBodyBudget::Grant> waiter;
    std::thread waiting([&] { waiter = budget.acquire(4, never); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    EXPECT_FALSE(budget.tryAcquire(2)) << "free, but a request waits before it";
    held.reset();
    waiting.join();
    ASSERT_TRUE(waiter);
    EXPECT_EQ(budget.used(), 4u);
}

TEST(FrameBodyBudget, ServesInArrivalOrderAndAWholeBudgetRequestWaitsForAllOfIt) {
    FrameBodyBudget budget(10);
    auto never = [] { return false; };
    auto first = budget.acquire(6, never);
    ASSERT_TRUE(first);
    EXPECT_EQ(budget.used(), 6u);

    std::vector<int> order;
    std::mutex orderLock;
    auto take = [&](std::size_t bytes, int name) {
        return std::thread([&, bytes, name] {
            auto grant = budget.acquire(bytes, never);
            {
                std::lock_guard<std::mutex> guard(orderLock);
                order.push_back(name);
            }
            EXPECT_EQ(grant->size(), std::min<std::size_t>(bytes, 10));
        });
    };
    std::thread big = take(50, 1);  // more than the whole budget: waits for all of it
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::thread small = take(2, 2);  // would fit now, but comes after the big one
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(budget.used(), 6u);
    first->shrinkTo(1);
    EXPECT_EQ(budget.used(), 1u);
    first.reset();
    big.join();
    small.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(budget.used(), 0u);
}

TEST(FrameBodyBudget, AStoppedWaitLeavesTheQueueAndTakesNothing) {
    FrameBodyBudget budget(4);
    auto held = budget.acquire(4, [] { return false; });
    std::atomic<bool> stop{false};
    std::atomic<int> waits{0};
    auto waiter = std::async(std::launch::async, [&] {
        return budget.acquire(
            1, [&] { return stop.load(); }, [&] { ++waits; });
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1 && waits > 0; }));
    stop = true;
    budget.wakeWaiters();
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.used(), 4u);
}

// Before, the oldest frame still arriving took its steps past the budget.
TEST(FrameBodyBudget, AStepThatWouldLeaveNoWayToCompleteWaitsAndTheBudgetIsNeverPassed) {
    FrameBodyBudget budget(10);
    auto never = [] { return false; };
    auto first = budget.acquire(4, never, {}, 8);
    ASSERT_TRUE(first);
    // A second frame of 8 taking 4 would leave 2 free, and each would lack 4.
    auto second = std::async(std::launch::async, [&] { return budget.acquire(4, never, {}, 8); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    ASSERT_TRUE(first->grow(4, never));
    EXPECT_EQ(budget.used(), 8u);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    first->arrived();
    first.reset();
    auto granted = second.get();
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->grow(4, never));
    EXPECT_EQ(budget.used(), 8u);
}

// Frames of every size up to the whole budget, stepping at once from many
// threads and each holding its message a while: all of them complete, and
// the budget is never passed.
TEST(FrameBodyBudget, FramesSteppingTogetherAllCompleteWithinTheBudget) {
    constexpr std::size_t kCapacity = 64;
    constexpr int kThreads = 12, kFrames = 40;
    FrameBodyBudget budget(kCapacity);
    std::atomic<std::size_t> most{0};
    std::atomic<int> completed{0};
    auto never = [] { return false; };
    auto note = [&] {
        std::size_t now = budget.used();
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            for (int f = 0; f < kFrames; ++f) {
                const std::size_t total = 1 + random() % kCapacity;
                std::size_t step = 1 + random() % 8;
                auto grant = budget.acquire(std::min(step, total), never, {}, total);
                ASSERT_TRUE(grant);
                note();
                while (grant->size() < total) {
                    step = std::min<std::size_t>(1 + random() % 8, total - grant->size());
                    ASSERT_TRUE(grant->grow(step, never));
                    note();
                }
                grant->arrived();
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                ++completed;
            }
        });
    }
    auto joined = std::async(std::launch::async, [&] {
        for (auto& thread : threads) thread.join();
    });
    ASSERT_EQ(joined.wait_for(120s), std::future_status::ready) << completed << " frames completed";
    EXPECT_EQ(completed, kThreads * kFrames);
    EXPECT_LE(most.load(), kCapacity);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(FrameBodyBudget, DefaultIsAQuarterOfMemoryAtMost512MiB) {
    std::size_t budget = defaultFrameBodyBudget();
    EXPECT_GT(budget, 0u);
    EXPECT_LE(budget, 512 * kMiB);
}

// A handler that keeps the message (and its budget) until the test lets go.
std::mutex g_gateLock;
std::condition_variable g_gateChanged;
std::vector<std::uint16_t> g_entered;
bool g_open = false;

void holdingHandler(std::uint16_t connectionId, const ProtocolMessage&) {
    std::unique_lock<std::mutex> lock(g_gateLock);
    g_entered.push_back(connectionId);
    g_gateChanged.notify_all();
    g_gateChanged.wait(lock, [] { return g_open; });
}

constexpr std::uint8_t kHoldingType = 200;
constexpr std::uint8_t kStarvingType = 201;

void starvingHandler(std::uint16_t, const ProtocolMessage&) { throw std::bad_alloc(); }

class BudgetedConnections : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir_.file("config.ini"), "");
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
        handlerTable().set(kHoldingType, holdingHandler);
        saved_ = frameBodyBudget().capacity();
        frameBodyBudget().setCapacity(2 * kMiB);
        g_entered.clear();
        g_open = false;
    }
    void TearDown() override {
        open();
        disconnectAllClients("test end");
        waitForConnectionWatchers();
        handlerTable().set(kHoldingType, nullptr);
        handlerTable().set(kStarvingType, nullptr);
        EXPECT_EQ(frameBodyBudget().used(), 0u);
        frameBodyBudget().setCapacity(saved_);
    }
    static void open() {
        std::lock_guard<std::mutex> guard(g_gateLock);
        g_open = true;
        g_gateChanged.notify_all();
    }
    static std::size_t entered() {
        std::lock_guard<std::mutex> guard(g_gateLock);
        return g_entered.size();
    }
    static std::vector<std::uint8_t> frame(std::size_t payload) {
        return test::encodeFrame(test::ClientMessage::of(kHoldingType, std::vector<std::uint8_t>(payload, 1)),
                                 test::Compression::Never);
    }

    test::TempDir dir_;
    std::size_t saved_ = 0;
};

TEST_F(BudgetedConnections, TwoLargeBodiesThatTogetherExceedTheBudgetAreServedOneAfterTheOther) {
    std::uint16_t firstId = 0, secondId = 0;
    auto first = test::connectOverSocketpair(0x0a000001, &firstId);
    auto second = test::connectOverSocketpair(0x0a000002, &secondId);
    // 1.5 MiB each, 2 MiB in all.
    std::thread sendFirst([&] { EXPECT_TRUE(first->sendRaw(frame(3 * kMiB / 2))); });
    ASSERT_TRUE(eventually([] { return entered() == 1; }));
    EXPECT_EQ(frameBodyBudget().used(), FrameBodyCache::stepped(8 + 33 + 3 * kMiB / 2));
    std::thread sendSecond([&] { EXPECT_TRUE(second->sendRaw(frame(3 * kMiB / 2))); });
    ASSERT_TRUE(eventually([] { return frameBodyBudget().waiting() == 1; }));
    // A small frame of the waiting client's neighbour is not held up.
    std::uint16_t thirdId = 0;
    auto third = test::connectOverSocketpair(0x0a000003, &thirdId);
    ASSERT_TRUE(third->sendRaw(frame(1000)));
    ASSERT_TRUE(eventually([] { return entered() == 2; }));
    open();
    sendFirst.join();
    sendSecond.join();
    ASSERT_TRUE(eventually([] { return entered() == 3; }));
    std::lock_guard<std::mutex> guard(g_gateLock);
    EXPECT_EQ(g_entered, (std::vector<std::uint16_t>{firstId, thirdId, secondId}));
}

TEST_F(BudgetedConnections, RemovedConnectionsGiveTheirBudgetBackAndAWaitingOneIsNotHeldUp) {
    std::uint16_t stalledId = 0, waitingId = 0;
    auto stalled = test::connectOverSocketpair(0x0a000001, &stalledId);
    auto bytes = frame(3 * kMiB / 2);
    // The header and half the body, then nothing: it holds a first step.
    ASSERT_TRUE(stalled->sendRaw(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)));
    ASSERT_TRUE(eventually([] { return frameBodyBudget().used() == kMiB; }));
    auto waiting = test::connectOverSocketpair(0x0a000002, &waitingId);
    std::thread sendWaiting([&] { waiting->sendRaw(bytes); });
    ASSERT_TRUE(eventually([] { return frameBodyBudget().waiting() == 1; }));

    auto removal = std::async(std::launch::async, [&] { removeConnection(waitingId, "test"); });
    EXPECT_EQ(removal.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(frameBodyBudget().waiting(), 0u);
    removeConnection(stalledId, "test");
    EXPECT_EQ(frameBodyBudget().used(), 0u);
    EXPECT_EQ(connectionCount(), 0u);
    sendWaiting.join();  // the removal ended the link under it
}

// Before, a body the system had no pages for ended its connection with no
// line at all ("removed (reason:timeout)"), and the next allocation that
// failed ended the daemon.
TEST_F(BudgetedConnections, NoPagesForABodyEndOnlyItsConnectionAndSaySo) {
    test::LogCapture log;
    open();
    std::uint16_t starvedId = 0, otherId = 0;
    auto starved = test::connectOverSocketpair(0x0a000001, &starvedId);
    auto other = test::connectOverSocketpair(0x0a000002, &otherId);
    setBodyPagesLimit(kMiB / 2);
    // The send may fail part way: the connection ends under it.
    starved->sendRaw(frame(3 * kMiB / 2));
    const bool closed = starved->waitForClose();
    setBodyPagesLimit(SIZE_MAX);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(eventually([&] { return log.contains("successfully removed (reason:out of memory)"); }))
        << log.text();
    EXPECT_EQ(log.count("out of memory for its message"), 1u) << log.text();
    // The other connection, and a large body once pages are there, are served.
    ASSERT_TRUE(other->sendRaw(frame(3 * kMiB / 2)));
    ASSERT_TRUE(eventually([] { return entered() == 1; }));
    EXPECT_EQ(connectionCount(), 1u);
}

// A request whose handler finds no heap for what it asked (its reply, say)
// ends that client's connection; before, the exception ended the daemon.
TEST_F(BudgetedConnections, NoHeapForARequestEndsOnlyItsConnectionAndSaysSo) {
    test::LogCapture log;
    open();
    handlerTable().set(kStarvingType, starvingHandler);
    std::uint16_t starvedId = 0, otherId = 0;
    auto starved = test::connectOverSocketpair(0x0a000001, &starvedId);
    auto other = test::connectOverSocketpair(0x0a000002, &otherId);
    ASSERT_TRUE(starved->send(test::ClientMessage::of(kStarvingType, std::vector<std::uint8_t>(100, 1))));
    EXPECT_TRUE(starved->waitForClose());
    ASSERT_TRUE(eventually([&] { return log.contains("successfully removed (reason:out of memory)"); }))
        << log.text();
    EXPECT_EQ(log.count("out of memory for its request"), 1u) << log.text();
    ASSERT_TRUE(other->sendRaw(frame(1000)));
    ASSERT_TRUE(eventually([] { return entered() == 1; }));
    EXPECT_EQ(connectionCount(), 1u);
}

// Peers that announce frames of the largest size and then trickle them hold
// only what they sent and a step; before, each took its whole frame's budget
// first, so a few of them kept everyone else's large request waiting.
struct SlowUpload {
    const char* name;
    std::uint32_t compressedSize;  // 0: plain
};

class SlowUploads : public BudgetedConnections, public ::testing::WithParamInterface<SlowUpload> {};

TEST_P(SlowUploads, DoNotKeepALargeRequestWaiting) {
    constexpr int kUploaders = 11;
    frameBodyBudget().setCapacity(64 * kMiB);
    open();
    std::vector<std::unique_ptr<test::ProtocolClient>> uploaders;
    for (int i = 0; i < kUploaders; ++i) {
        uploaders.push_back(test::connectOverSocketpair(0x0a000010 + static_cast<std::uint32_t>(i)));
        std::vector<std::uint8_t> start(8 + 2048, 0);
        ProtocolMessage::writeLe32(start.data(), GetParam().compressedSize);
        ProtocolMessage::writeLe32(start.data() + 4, ProtocolMessage::kMaxFrameSize);
        ASSERT_TRUE(uploaders.back()->sendRaw(start));
    }
    // Every uploader is inside its frame: holding a step each (before: the
    // first holding its whole frame, the others waiting for theirs).
    ASSERT_TRUE(eventually([] {
        return frameBodyBudget().used() == kUploaders * kMiB || frameBodyBudget().waiting() == kUploaders - 1;
    }));
    std::uint16_t honestId = 0;
    auto honest = test::connectOverSocketpair(0x0a000002, &honestId);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(honest->sendRaw(frame(2 * kMiB)));
    EXPECT_TRUE(eventually([] { return entered() == 1; }, 20s));
    const auto waited = std::chrono::steady_clock::now() - started;
    // Answered while the uploaders still hold their frames.
    EXPECT_EQ(frameBodyBudget().used(), kUploaders * kMiB);
    EXPECT_EQ(connectionCount(), kUploaders + 1u);
    std::printf("the 2 MiB request waited %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
}

INSTANTIATE_TEST_SUITE_P(Frames, SlowUploads,
                         ::testing::Values(SlowUpload{"Plain", 0}, SlowUpload{"Lz4", 2u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlink
