/*
 * Counts a connection's queued-request bytes both in its own total and in the shared budget, and
 * decides whether the next request must wait against either bound.
 */
#include "net/memory/receive_memory.h"

#include <algorithm>

#include "runtime/accounting_check.h"

namespace tavlink {

bool ReceiveMemory::mustWait(std::size_t bytes) const {
    const std::size_t own = held();
    if (own == 0) return false;
    return own + bytes > budget_.perConnection() || budget_.held() + bytes > budget_.capacity();
}

void ReceiveMemory::add(std::size_t bytes) {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    budget_.held_.fetch_add(bytes, std::memory_order_relaxed);
}

void ReceiveMemory::release(std::size_t bytes) {
    // The shared count drops by what releaseFrom returned for the connection, so the two totals
    // move together.
    bytes = releaseFrom(held_, "receive memory of a connection", bytes);
    releaseFrom(budget_.held_, "receive memory budget", bytes);
}

}  // namespace tavlink
