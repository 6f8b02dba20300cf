#pragma once
// What replies waiting to be sent hold in memory: each message's allocation
// with its bookkeeping, not only its bytes on the wire (a 41-byte reply costs
// several times that). Every connection counts its own against a bound of its
// own, and all of them count against one process-wide budget, a share of
// physical memory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/limits.h"

namespace tavlink {

// Told that a connection's wait for reply room may be over: the budget is no
// longer over-committed, or the connection's own replies are gone or drain.
class ReplyRoomWaiter {
public:
    virtual void roomMayBeBack() = 0;

protected:
    ~ReplyRoomWaiter() = default;
};

class ReplyRoomWait;

class ReplyMemoryBudget {
public:
    explicit ReplyMemoryBudget(std::size_t capacity) : capacity_(capacity) {}

    std::size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
    // Held by every connection, those being closed included.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    // Held by connections being closed for it: freed soon, not counted
    // against the others.
    std::size_t draining() const { return draining_.load(std::memory_order_relaxed); }
    // Whether bytes more would pass the budget, not counting what drains.
    bool wouldPass(std::size_t bytes) const;
    // Whether what is held, draining included, is past the budget while
    // some of it drains: it will be back within it soon.
    bool overCommitted() const { return draining() > 0 && held() > capacity(); }
    // Only while nothing is held (tests).
    void setCapacity(std::size_t capacity) { capacity_.store(capacity, std::memory_order_relaxed); }

    // Memory a reply may do without (a large frame's compression buffer),
    // counted while it lives. It is taken only while the budget stays within
    // half its capacity, and never counts against a connection's own bound,
    // so it brings no client nearer to being closed.
    class Spare {
    public:
        Spare() = default;
        Spare(Spare&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Spare& operator=(Spare&& other) noexcept;
        Spare(const Spare&) = delete;
        Spare& operator=(const Spare&) = delete;
        ~Spare() { reset(); }
        void reset();

    private:
        friend class ReplyMemoryBudget;
        Spare(ReplyMemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        ReplyMemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };
    std::optional<Spare> holdSpare(std::size_t bytes);

private:
    friend class ReplyMemory;
    friend class ReplyRoomWait;
    // After bytes were given back.
    void released();

    std::atomic<std::size_t> capacity_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> draining_{0};
    std::mutex waitersMutex_;  // after a connection's own lock
    ReplyRoomWait* firstWait_ = nullptr;  // a list through the waits themselves: waiting allocates nothing
    std::atomic<std::size_t> waiterCount_{0};
};

// Scaled with the host's memory (runtime/memory_bounds.h), as is one
// connection's bound, sendBacklogLimit().
std::size_t defaultReplyMemoryBudget();
ReplyMemoryBudget& replyMemoryBudget();
std::size_t sendBacklogLimit();

// One connection's share. Shared: a charge may outlive the connection record.
class ReplyMemory : public std::enable_shared_from_this<ReplyMemory> {
public:
    explicit ReplyMemory(ReplyMemoryBudget& budget) : budget_(budget) {}
    ~ReplyMemory();
    ReplyMemory(const ReplyMemory&) = delete;
    ReplyMemory& operator=(const ReplyMemory&) = delete;

    // Replies entering and leaving the send queue.
    void add(std::size_t bytes);
    void release(std::size_t bytes);
    // Queued replies and charges.
    std::size_t held() const;
    std::size_t queued() const;
    // The client took bytes of the queued replies.
    void moved();
    // Since when (monotonic milliseconds) the queued replies have not moved:
    // their last progress, or when the queue began to hold anything.
    std::int64_t stillSince() const;
    // The connection is being closed for what it holds: from now on that no
    // longer counts against the other connections.
    void markDraining();
    bool draining() const;

    // Bytes that stay counted until the charge is destroyed, for memory a
    // connection's request keeps beyond its send queue.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&&) noexcept = default;
        Charge& operator=(Charge&& other) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge();

    private:
        friend class ReplyMemory;
        Charge(std::shared_ptr<ReplyMemory> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
        std::shared_ptr<ReplyMemory> owner_;
        std::size_t bytes_ = 0;
    };
    Charge charge(std::size_t bytes);

private:
    friend class ReplyRoomWait;
    void addHeld(std::size_t bytes, bool queued);
    void releaseHeld(std::size_t bytes, bool queued);
    void releaseHeldLocked(std::size_t bytes, bool queued);

    ReplyMemoryBudget& budget_;
    mutable std::mutex mutex_;
    ReplyRoomWaiter* waiter_ = nullptr;
    std::size_t held_ = 0;
    std::size_t queued_ = 0;  // of held_, in the send queue
    bool draining_ = false;
    std::int64_t stillSince_ = 0;
};

// While it lives, the waiter hears of every change that may end the wait of
// the connection owning `own` for reply room; nothing polls.
class ReplyRoomWait {
public:
    ReplyRoomWait(ReplyMemory& own, ReplyRoomWaiter& waiter);
    ~ReplyRoomWait();
    ReplyRoomWait(const ReplyRoomWait&) = delete;
    ReplyRoomWait& operator=(const ReplyRoomWait&) = delete;

private:
    friend class ReplyMemoryBudget;
    ReplyMemory& own_;
    ReplyRoomWaiter& waiter_;
    ReplyRoomWait* previous_ = nullptr;
    ReplyRoomWait* next_ = nullptr;
};

}  // namespace tavlink
