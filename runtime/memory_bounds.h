#pragma once
// The bounds on what clients can make the daemon hold, sized from its memory
// (runtime/limits.h gives the figures and why). The budgets and the
// connection limits take their sizes from here.
#include <cstddef>
#include <cstdint>

namespace tavlink {

struct MemoryBounds {
    std::uint64_t memory = 0;  // what they were sized from, at least kSmallestSizedMemory
    std::size_t receiveBudget = 0;
    std::size_t receivePerConnection = 0;
    std::size_t replyBudget = 0;
    std::size_t replyPerConnection = 0;
    // The large-body budget whole, what the page cache keeps of it included.
    std::size_t frameBodyBudget = 0;
    std::size_t frameBodyKept = 0;
    std::size_t connectionMargin = 0;
    std::size_t connectionCap = 0;

    // All of it with the process margin: at most half of memory.
    std::uint64_t total() const;
};

// What the page cache keeps of a large-body budget of that size.
std::size_t frameBodyKeptOf(std::uint64_t frameBodyBudget);
// Pure: the same memory always gives the same bounds.
MemoryBounds memoryBoundsFor(std::uint64_t memory);
// For hostMemory(), computed once.
const MemoryBounds& memoryBounds();

}  // namespace tavlink
