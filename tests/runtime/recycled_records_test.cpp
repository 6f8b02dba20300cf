#include "runtime/recycled_records.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavlink {
namespace {

TEST(RecordFreeList, HandsFreedBlocksOutAgainAndKeepsOnlyWhatItMayHoldIdle) {
    RecordFreeList list(48, 2);
    void* a = list.take();
    void* b = list.take();
    void* c = list.take();
    list.give(a);
    list.give(b);
    list.give(c);  // past what it keeps: back to the heap
    EXPECT_EQ(list.idle(), 2u);
    std::vector<void*> again{list.take(), list.take()};
    EXPECT_EQ(list.idle(), 0u);
    EXPECT_TRUE((again[0] == a && again[1] == b) || (again[0] == b && again[1] == a));
    for (void* block : again) list.give(block);
}

TEST(RecordFreeList, SharedIdleBytesCapTheListsThatShareThem) {
    std::atomic<std::size_t> shared{0};
    RecordFreeList small(64, 10, shared, 160);
    RecordFreeList large(128, 10, shared, 160);
    void* s1 = small.take();
    void* s2 = small.take();
    void* l1 = large.take();
    small.give(s1);
    large.give(l1);  // 64 + 128 would pass 160: freed
    small.give(s2);
    EXPECT_EQ(small.idle(), 2u);
    EXPECT_EQ(large.idle(), 0u);
    EXPECT_EQ(shared.load(), 128u);
    small.give(small.take());
    EXPECT_EQ(shared.load(), 128u);
}

// A thread keeps at most one batch of its own, and what it keeps or has
// counted ahead stays within the caps, however many blocks it frees at once.
TEST(RecordFreeList, AThreadKeepsAtMostOneBatchAndTheCapsCountThem) {
    constexpr std::size_t kBatch = 4;
    struct Case {
        std::size_t blocks;
        std::size_t keepIdle;
        std::size_t sharedCap;  // bytes
    };
    for (const Case& c : {Case{3, 100, 6400}, Case{8, 100, 6400}, Case{9, 100, 6400}, Case{40, 100, 6400},
                          Case{40, 10, 6400}, Case{40, 100, 320}, Case{2, 1, 6400}}) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks, keep " << c.keepIdle << ", " << c.sharedCap << " B");
        std::atomic<std::size_t> shared{0};
        {
            RecordFreeList list(64, c.keepIdle, shared, c.sharedCap, kBatch);
            std::vector<void*> blocks;
            for (std::size_t i = 0; i < c.blocks; ++i) blocks.push_back(list.take());
            for (void* block : blocks) {
                list.give(block);
                ASSERT_LE(list.keptByThisThread(), kBatch);
                ASSERT_LE(list.idle(), c.keepIdle);
                ASSERT_LE(shared.load(), c.sharedCap);
                ASSERT_GE(list.idle(), list.keptByThisThread());
            }
            EXPECT_EQ(shared.load(), list.idle() * 64);
            EXPECT_GE(list.idle(), std::min({c.blocks, c.keepIdle, c.sharedCap / 64})) << "kept what it may";
            std::vector<void*> again;
            for (std::size_t i = 0; i < c.blocks; ++i) again.push_back(list.take());
            EXPECT_LE(list.idle(), kBatch) << "only what is counted ahead";
            for (void* block : again) list.give(block);
        }
        EXPECT_EQ(shared.load(), 0u) << "the list gave everything back as it went";
    }
}

// Blocks freed on one thread serve takes on another: the freeing thread moves
// them to the shared part a batch at a time, and all it keeps when it ends.
TEST(RecordFreeList, WhatAThreadKeepsGoesToTheOthersWhenItEnds) {
    constexpr std::size_t kBatch = 4, kBlocks = 6, kRounds = 2000;
    RecordFreeList list(64, 256, kBatch);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(list.take());
    std::thread([&] {
        for (void* block : blocks) list.give(block);
        EXPECT_GT(list.keptByThisThread(), 0u) << "some wait with the thread as it ends";
    }).join();
    EXPECT_EQ(list.idle(), kBlocks) << "what it had counted ahead is given back";
    std::vector<void*> again;
    for (std::size_t i = 0; i < kBlocks; ++i) again.push_back(list.take());
    std::sort(blocks.begin(), blocks.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, blocks);
    for (void* block : again) list.give(block);

    // In steady turns between two threads, a few in flight at a time, the
    // same few blocks go round.
    constexpr std::size_t kInFlight = 4;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<void*> handed;    // under mutex
    std::size_t inFlight = 0;     // under mutex
    std::set<void*> seen;
    std::thread taker([&] {
        for (std::size_t i = 0; i < kRounds; ++i) {
            void* block = list.take();
            seen.insert(block);
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return inFlight < kInFlight; });
            handed.push_back(block);
            ++inFlight;
            changed.notify_all();
        }
    });
    for (std::size_t given = 0; given < kRounds;) {
        std::vector<void*> batch;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return !handed.empty(); });
            batch.swap(handed);
        }
        for (void* block : batch) list.give(block);
        given += batch.size();
        std::lock_guard<std::mutex> guard(mutex);
        inFlight -= batch.size();
        changed.notify_all();
    }
    taker.join();
    EXPECT_LE(list.idle(), 256u);
    // At most what the two threads keep, the shared part and the flight hold
    // at once, not a block a round.
    EXPECT_LE(seen.size(), 64u) << "blocks came back to the taker";
}

// Every size gets an area it can fill whole (under AddressSanitizer a short
// one fails here), and an area given back is what a later one of its class gets.
TEST(RecycledBytes, AreasHoldWhatWasAskedForAndComeBackInTheirClass) {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= 4096; ++size) sizes.push_back(size);
    for (std::size_t base = 8192; base <= (std::size_t{2} << 20); base *= 2) {
        for (std::size_t step = 0; step < 4; ++step) {
            const std::size_t edge = base + base / 4 * step;
            sizes.insert(sizes.end(), {edge - 1, edge, edge + 1});
        }
    }
    for (std::size_t size : sizes) {
        RecycledBytes area(size);
        ASSERT_TRUE(area);
        ASSERT_EQ(area.size(), size);
        // What the budgets count for it: all its class takes, at most a quarter more.
        ASSERT_GE(area.held(), size);
        ASSERT_LE(area.held(), std::max<std::size_t>(64, size + size / 4 + 1)) << size;
        std::memset(area.data(), 0xa5, size);
    }
    std::uint8_t* first = nullptr;
    {
        RecycledBytes area(1000);
        first = area.data();
    }
    RecycledBytes again(1001);
    EXPECT_EQ(again.data(), first) << "1000 and 1001 bytes share a class";
}

// A client that streamed one size and then another: the areas of the first
// fill what may wait idle, and the second's areas must still be kept, or
// every one of its transfers would go to the heap.
TEST(RecycledBytes, AnAreaGivenBackWhenTheIdleCapIsFullFreesAreasOfOtherSizes) {
    constexpr std::size_t kCap = std::size_t{2} << 20;
    constexpr std::size_t kEarlier = 80 * 1024, kLater = 300 * 1024;
    {
        std::vector<RecycledBytes> earlier;
        for (std::size_t i = 0; i < kCap / kEarlier + 2; ++i) earlier.emplace_back(kEarlier);
    }
    ASSERT_GT(recycledIdleBytes() + kLater, kCap) << "the earlier size fills the cap";
    const std::uint8_t* kept = nullptr;
    {
        RecycledBytes later(kLater);
        kept = later.data();
    }
    EXPECT_LE(recycledIdleBytes(), kCap);
    const std::size_t idle = recycledIdleBytes();
    RecycledBytes again(kLater);
    EXPECT_EQ(again.data(), kept);
    EXPECT_LT(recycledIdleBytes(), idle) << "it came from the idle ones";
}

struct Sample : RecycledRecord<Sample> {
    std::uint64_t words[5] = {};
};

TEST(RecycledRecord, ARecordFreedIsTheNextOneMade) {
    auto first = std::make_unique<Sample>();
    Sample* seen = first.get();
    first.reset();
    auto second = std::make_unique<Sample>();
    EXPECT_EQ(second.get(), seen);
    EXPECT_EQ(second->words[4], 0u) << "constructed afresh";
}

// Recycling must not hide a use after free or an overrun from AddressSanitizer:
// a block waiting idle is poisoned past its link to the next one, an area's
// slack past its size too,
// and what is handed out again is clean.
TEST(RecycledRecord, IdleBlocksAndSlackStayPoisonedUnderAddressSanitizer) {
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "only AddressSanitizer sees poisoning";
#else
    auto record = std::make_unique<Sample>();
    auto* bytes = reinterpret_cast<std::uint8_t*>(record.get());
    record.reset();
    EXPECT_TRUE(__asan_address_is_poisoned(bytes + sizeof(void*)));
    EXPECT_TRUE(__asan_address_is_poisoned(bytes + sizeof(Sample) - 1));
    record = std::make_unique<Sample>();
    EXPECT_EQ(__asan_region_is_poisoned(record.get(), sizeof(Sample)), nullptr);

    RecycledBytes area(1000);  // a class of 1024
    EXPECT_EQ(__asan_region_is_poisoned(area.data(), 1000), nullptr);
    EXPECT_TRUE(__asan_address_is_poisoned(area.data() + 1000));
#endif
}

TEST(RecordAllocator, NodeContainersDrawOnTheFreeLists) {
    std::map<int, int, std::less<>, RecordAllocator<std::pair<const int, int>>> map;
    for (int i = 0; i < 100; ++i) map[i] = i;
    map.clear();
    for (int i = 0; i < 100; ++i) map[i] = -i;
    EXPECT_EQ(map.size(), 100u);
    EXPECT_EQ(map.at(7), -7);
}

}  // namespace
}  // namespace tavlink
