#include "runtime/recycled_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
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
