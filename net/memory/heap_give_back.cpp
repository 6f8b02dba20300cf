/*
 * Returns free heap only after a real, lasting fall. A new peak resets the check, and a drop of
 * kHeapGiveBackDrop below the peak starts a timer. Once kHeapGiveBackSettleMs pass still down, it
 * fires once.
 */
#include "net/memory/heap_give_back.h"

#include "runtime/limits.h"

namespace tavlink {

bool HeapGiveBack::due(std::size_t counted, std::int64_t nowMs) {
    if (counted >= highest_) {
        highest_ = counted;
        settling_ = false;
        return false;
    }
    if (highest_ - counted < kHeapGiveBackDrop) {
        settling_ = false;
        return false;
    }
    if (!settling_) {
        settling_ = true;
        downSince_ = nowMs;
        return false;
    }
    if (nowMs - downSince_ < kHeapGiveBackSettleMs) return false;
    // Taking counted as the new peak means another give-back needs a fresh drop from here.
    highest_ = counted;
    settling_ = false;
    return true;
}

}  // namespace tavlink
