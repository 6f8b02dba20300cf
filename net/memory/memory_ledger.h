#pragma once
// Every kind of memory a client can make the daemon hold, in one list: what
// it is, its share of the host's memory with its floor and ceiling (the
// figures live in runtime/limits.h, scaled to the host's memory by
// runtime/memory_bounds.h), and who draws on it. Each class counts
// bytes against its own budget and knows nothing of connections or messages;
// a connection holds its own share of a class and names it to no one else.
// The process-wide budgets (receiveMemoryBudget, replyMemoryBudget,
// frameBodyBudget, frameBodyCache) are declared beside their classes and all
// sized in memory_ledger.cpp, from the figures below.
#include <cstddef>
#include <cstdint>

#include "runtime/limits.h"

namespace tavlink {

enum class MemoryClass {
    Requests,    // receive_memory.h: requests waiting for a connection's dispatcher
    Replies,     // reply_memory.h: replies waiting to be sent, and charges of work under way
    FrameBodies, // frame_body_budget.h: bodies of frames above kFrameBodyThreshold, and plain ones above
                 // 64 KiB when the budget has them free at once
    KeptPages,   // frame_body_cache.h: freed frame-body pages kept resident for the next ones
    Connections, // each connection's fixed cost (threads' stacks, buffers), beside the budgets
};

struct MemoryClassLimits {
    MemoryClass kind;
    const char* name;
    unsigned share;        // one part in `share` of the host's memory on a large host; 0: a fixed figure
    std::uint64_t floor;   // one connection's own bound, at most the whole budget
    std::uint64_t ceiling; // never above
    const char* drawnBy;
};

inline constexpr MemoryClassLimits kMemoryLedger[] = {
    {MemoryClass::Requests, "requests waiting", kReceiveMemoryShare, kReceiveBacklogLimit, kReceiveMemoryCeiling,
     "a connection's receiver, for each request it queues; its dispatcher gives it back"},
    {MemoryClass::Replies, "replies waiting", kReplyMemoryShare, kSendBacklogLimit, kReplyMemoryCeiling,
     "whoever queues a reply or forward, and work that keeps a request's data; the sender gives it back"},
    {MemoryClass::FrameBodies, "large frame bodies", kFrameBodyShare, 0, kFrameBodyCeiling,
     "a connection's receiver, a step at a time as a large body arrives (a plain one above 64 KiB whole, only "
     "when it is free); freeing the message gives it back"},
    {MemoryClass::KeptPages, "kept frame-body pages", kKeptFrameBodyShare, 0, kKeptFrameBodyCeiling,
     "taken out of the frame-body budget; unmapped after kKeptFrameBodyIdleMs unused"},
    {MemoryClass::Connections, "per connection", 0, kConnectionMemoryMargin, kConnectionMemoryMargin,
     "every listed connection, from its creation to its removal"},
};

// Connections at once, every way in counted: scaled with the host's memory,
// at most kMaxConnections.
std::size_t connectionCap();

// What the budgets count now, with each of `connections` at its fixed margin:
// what the heap give-back compares with the highest seen.
std::size_t countedMemory(std::size_t connections);

}  // namespace tavlink
