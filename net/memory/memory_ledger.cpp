#include "net/memory/memory_ledger.h"

#include "net/memory/frame_body_budget.h"
#include "net/memory/receive_memory.h"
#include "net/memory/reply_memory.h"

namespace tavlink {

std::size_t countedMemory(std::size_t connections) {
    return receiveMemoryBudget().held() + replyMemoryBudget().held() + frameBodyBudget().used() +
           connections * kConnectionMemoryMargin;
}

}  // namespace tavlink
