#include "net/memory/memory_ledger.h"

#include <algorithm>

#include "net/memory/frame_body_budget.h"
#include "net/memory/frame_body_cache.h"
#include "net/memory/receive_memory.h"
#include "net/memory/reply_memory.h"
#include "runtime/memory_bounds.h"

namespace tavlink {

// Every class is sized here, from the bounds the host's memory gives, so the
// shares and what they add up to are decided in one place.
std::size_t defaultReceiveMemoryBudget() { return memoryBounds().receiveBudget; }

ReceiveMemoryBudget& receiveMemoryBudget() {
    static ReceiveMemoryBudget budget(defaultReceiveMemoryBudget(), memoryBounds().receivePerConnection);
    return budget;
}

std::size_t defaultReplyMemoryBudget() { return memoryBounds().replyBudget; }

ReplyMemoryBudget& replyMemoryBudget() {
    static ReplyMemoryBudget budget(defaultReplyMemoryBudget());
    return budget;
}

std::size_t sendBacklogLimit() { return memoryBounds().replyPerConnection; }

std::size_t defaultFrameBodyBudget() { return memoryBounds().frameBodyBudget; }

// What the frame-body cache keeps is part of the same memory.
FrameBodyBudget& frameBodyBudget() {
    static FrameBodyBudget budget(defaultFrameBodyBudget() - memoryBounds().frameBodyKept);
    return budget;
}

FrameBodyCache& frameBodyCache() {
    static FrameBodyCache cache(memoryBounds().frameBodyKept);
    return cache;
}

std::size_t connectionCap() { return memoryBounds().connectionCap; }

std::size_t countedMemory(std::size_t connections) {
    return receiveMemoryBudget().held() + replyMemoryBudget().held() + frameBodyBudget().used() +
           connections * memoryBounds().connectionMargin;
}

}  // namespace tavlink
