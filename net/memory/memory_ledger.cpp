#include "net/memory/memory_ledger.h"

#include <algorithm>

#include "net/memory/frame_body_budget.h"
#include "net/memory/frame_body_cache.h"
#include "net/memory/receive_memory.h"
#include "net/memory/reply_memory.h"
#include "runtime/physical_memory.h"

namespace tavlink {

// Every class is sized here, from the host's memory, so the shares and what
// they add up to are decided in one place.
std::size_t defaultReceiveMemoryBudget() {
    return std::max(shareOfPhysicalMemory(kReceiveMemoryShare, kReceiveMemoryCeiling), kReceiveBacklogLimit);
}

ReceiveMemoryBudget& receiveMemoryBudget() {
    static ReceiveMemoryBudget budget(defaultReceiveMemoryBudget());
    return budget;
}

std::size_t defaultReplyMemoryBudget() {
    return std::max(shareOfPhysicalMemory(kReplyMemoryShare, kReplyMemoryCeiling), kSendBacklogLimit);
}

ReplyMemoryBudget& replyMemoryBudget() {
    static ReplyMemoryBudget budget(defaultReplyMemoryBudget());
    return budget;
}

std::size_t defaultFrameBodyBudget() { return shareOfPhysicalMemory(kFrameBodyShare, kFrameBodyCeiling); }

// What the frame-body cache keeps is part of the same memory.
FrameBodyBudget& frameBodyBudget() {
    static const std::size_t whole = defaultFrameBodyBudget();
    static FrameBodyBudget budget(whole - frameBodyCacheBound(whole));
    return budget;
}

std::size_t frameBodyCacheBound(std::size_t budget) {
    return std::min(kKeptFrameBodyCeiling, budget / kKeptFrameBodyShare);
}

FrameBodyCache& frameBodyCache() {
    static FrameBodyCache cache(frameBodyCacheBound(defaultFrameBodyBudget()));
    return cache;
}

std::size_t countedMemory(std::size_t connections) {
    return receiveMemoryBudget().held() + replyMemoryBudget().held() + frameBodyBudget().used() +
           connections * kConnectionMemoryMargin;
}

}  // namespace tavlink
