/*
 * Tests the blocking queue of move-only int pointers: ordered hand-off between threads, a stop
 * marker that makes pop yield null, waking of drain waiters, predicate-driven visits, and direct
 * access to the item list under the queue's lock. Each test builds its own queue, so no state is
 * shared between tests.
 */
#include "runtime/blocking_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tavlink {
namespace {

using IntQueue = BlockingQueue<std::unique_ptr<int>>;

// Wraps each value in a unique_ptr so the queue is exercised with move-only items.
std::unique_ptr<int> item(int v) { return std::make_unique<int>(v); }

TEST(BlockingQueue, PopWaitsForPushAndKeepsOrder) {
    IntQueue queue;
    std::vector<int> received;
    std::thread consumer([&] {
        while (auto next = queue.pop()) received.push_back(*next);
    });
    for (int i = 0; i < 1000; ++i) queue.push(item(i));
    queue.pushStop();
    consumer.join();
    ASSERT_EQ(1000u, received.size());
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(i, received[i]);
}

TEST(BlockingQueue, StopItemEndsConsumerAndLaterItemsStay) {
    IntQueue queue;
    queue.push(item(1));
    queue.pushStop();
    queue.push(item(2));
    // The first pop yields item 1; the second consumes the stop marker and yields null. Item 2,
    // pushed after the marker, stays queued, so size is 1.
    EXPECT_EQ(1, *queue.pop());
    EXPECT_EQ(nullptr, queue.pop());
    EXPECT_EQ(1u, queue.size());
    queue.clear();
    EXPECT_TRUE(queue.empty());
}

TEST(BlockingQueue, DrainedIsSignalledByLastPopAndByClear) {
    IntQueue queue;
    queue.push(item(1));
    queue.push(item(2));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        // Blocks until the queue becomes empty, which here happens on the second pop.
        queue.waitDrained();
        returned = true;
    });
    EXPECT_EQ(1, *queue.pop());
    EXPECT_EQ(2, *queue.pop());
    waiter.join();
    EXPECT_TRUE(returned);

    queue.clear();  // on an empty queue: still usable afterwards
    queue.push(item(3));
    std::thread waiter2([&] { queue.waitDrained(); });
    // Item 3 is never popped, so waiter2 can return only because clear also signals the drained
    // condition.
    queue.clear();
    waiter2.join();
    queue.push(item(4));
    EXPECT_EQ(4, *queue.pop());
}

TEST(BlockingQueue, FindApplyAndForEachVisitTheRightItems) {
    IntQueue queue;
    for (int v : {1, 2, 3, 4, 5}) queue.push(item(v));
    int applied = 0;
    EXPECT_FALSE(queue.findApply([](auto& p) { return *p > 10; }, [&](auto& p) { applied = *p; }));
    EXPECT_EQ(0, applied);
    // Both 2 and 4 match, but only 2 is applied, so findApply stops at the first match in queue
    // order.
    EXPECT_TRUE(queue.findApply([](auto& p) { return *p % 2 == 0; }, [&](auto& p) { applied = *p; }));
    EXPECT_EQ(2, applied);
    EXPECT_TRUE(queue.applyHead([&](auto& p) { applied = *p; }));
    EXPECT_EQ(1, applied);

    std::vector<int> visited;
    // With the last argument true, the visit stops after the first match (3). With false, every
    // match (3, 4, 5) is visited.
    queue.forEach([](auto& p) { return *p >= 3; }, [&](auto& p) { visited.push_back(*p); }, true);
    EXPECT_EQ(std::vector<int>{3}, visited);
    visited.clear();
    queue.forEach([](auto& p) { return *p >= 3; }, [&](auto& p) { visited.push_back(*p); }, false);
    EXPECT_EQ((std::vector<int>{3, 4, 5}), visited);
    visited.clear();
    queue.forEach([](auto&) { return false; }, [&](auto& p) { visited.push_back(*p); }, true);
    EXPECT_TRUE(visited.empty());
}

TEST(BlockingQueue, ClearWithHandsEveryItemToTheCallback) {
    IntQueue queue;
    for (int v : {7, 8, 9}) queue.push(item(v));
    std::vector<int> destroyed;
    queue.clearWith([&](auto& p) { destroyed.push_back(*p); });
    EXPECT_EQ((std::vector<int>{7, 8, 9}), destroyed);
    EXPECT_TRUE(queue.empty());
}

TEST(BlockingQueue, ListOwnersUnlinkUnderTheLock) {
    IntQueue queue;
    for (int v : {1, 2, 3}) queue.push(item(v));
    // The lambda edits the raw item list while holding the queue's lock, and withLock returns the
    // lambda's result.
    auto taken = queue.withLock([](IntQueue::Items& items) {
        auto it = std::find_if(items.begin(), items.end(), [](auto& p) { return *p == 2; });
        auto out = std::move(*it);
        items.erase(it);
        return out;
    });
    EXPECT_EQ(2, *taken);
    EXPECT_EQ(1, *queue.pop());
    EXPECT_EQ(3, *queue.pop());
}

TEST(BlockingQueue, ManyProducersOneConsumer) {
    IntQueue queue;
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) queue.push(item(p * kEach + i));
        });
    }
    std::vector<int> lastSeen(kProducers, -1);
    int count = 0;
    std::thread consumer([&] {
        while (auto next = queue.pop()) {
            // Values are encoded as p*kEach+i, so integer division recovers the producer. For
            // example, 4100 / 2000 gives producer 2.
            int producer = *next / kEach;
            EXPECT_GT(*next, lastSeen[producer]);  // each producer's items arrive in order
            lastSeen[producer] = *next;
            ++count;
        }
    });
    for (auto& t : producers) t.join();
    // Pushed only after every producer has joined, so the stop marker lands behind all 8000 items.
    queue.pushStop();
    consumer.join();
    EXPECT_EQ(kProducers * kEach, count);
}

}  // namespace
}  // namespace tavlink
