#pragma once
// What requests waiting for a connection's dispatcher hold in memory: each
// message's allocation with its bookkeeping (as for queued replies), not its
// size on the wire. Every connection counts its own against a bound of its
// own and all of them against one process-wide budget; past either, the
// connection's receiver stops reading, so the client waits in its own TCP
// window.
#include <atomic>
#include <cstddef>

namespace tavlink {

class ReceiveMemoryBudget {
public:
    // perConnection 0: the whole capacity.
    explicit ReceiveMemoryBudget(std::size_t capacity, std::size_t perConnection = 0)
        : capacity_(capacity), perConnection_(perConnection ? perConnection : capacity) {}
    std::size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
    // What one connection may hold of it.
    std::size_t perConnection() const { return perConnection_; }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    friend class ReceiveMemory;
    std::atomic<std::size_t> capacity_;
    const std::size_t perConnection_;
    std::atomic<std::size_t> held_{0};
};

// Scaled with the host's memory (runtime/memory_bounds.h), as is one
// connection's bound.
std::size_t defaultReceiveMemoryBudget();
ReceiveMemoryBudget& receiveMemoryBudget();

// One connection's share; what is still counted when it is destroyed (the
// requests freed with the connection) goes back to the budget.
class ReceiveMemory {
public:
    explicit ReceiveMemory(ReceiveMemoryBudget& budget) : budget_(budget) {}
    ~ReceiveMemory() { release(held()); }
    ReceiveMemory(const ReceiveMemory&) = delete;
    ReceiveMemory& operator=(const ReceiveMemory&) = delete;

    // Whether a request holding `bytes` must wait before it is queued. A
    // connection that holds nothing is always let through, so every client's
    // next request is handled whatever the others hold.
    bool mustWait(std::size_t bytes) const;
    void add(std::size_t bytes);
    void release(std::size_t bytes);
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    ReceiveMemoryBudget& budget_;
    std::atomic<std::size_t> held_{0};
};

}  // namespace tavlink
