/*
 * Tracks reply memory per connection and in a shared budget, and wakes senders waiting for room.
 * ReplyMemory adds held bytes, those of queued replies also to queued_ with a stillness timestamp.
 * It mirrors them into the budget's held_ and, once the connection is draining, into draining_,
 * which wouldPass and holdSpare leave out. Charges and Spares are move-only holds that give their
 * bytes back when destroyed. A release pokes the connection's own waiter when it holds nothing,
 * then every ReplyRoomWait on the budget's doubly linked list, guarded by waitersMutex_.
 */
#include "net/memory/reply_memory.h"

#include <algorithm>

#include "runtime/accounting_check.h"
#include "runtime/limits.h"
#include "runtime/monotonic_clock.h"

namespace tavlink {

bool ReplyMemoryBudget::wouldPass(std::size_t bytes) const {
    // Draining connections' bytes are not counted. min keeps a draining count read above held
    // between the two separate loads from wrapping.
    const std::size_t counted = held() - std::min(held(), draining());
    return counted + bytes > capacity();
}

std::optional<ReplyMemoryBudget::Spare> ReplyMemoryBudget::holdSpare(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
        const std::size_t counted = now - std::min(now, draining());
        // A spare may bring the non-draining count only up to half the capacity. With 1 MiB
        // capacity and 400 KiB counted, 200 KiB is refused and 100 KiB granted.
        if (counted + bytes > capacity() / 2) return std::nullopt;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return Spare(this, bytes);
}

ReplyMemoryBudget::Spare& ReplyMemoryBudget::Spare::operator=(Spare&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ReplyMemoryBudget::Spare::reset() {
    if (!budget_) return;
    // exchange zeroes bytes_ and budget_, so a second reset does nothing.
    budget_->held_.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
    std::exchange(budget_, nullptr)->released();
}

void ReplyMemoryBudget::released() {
    // Skips the mutex when nobody waits or overCommitted() holds.
    if (waiterCount_.load(std::memory_order_acquire) == 0 || overCommitted()) return;
    std::lock_guard<std::mutex> guard(waitersMutex_);
    for (ReplyRoomWait* wait = firstWait_; wait; wait = wait->next_) wait->waiter_.roomMayBeBack();
}

// Everything left goes back as not queued, so queued_ is not adjusted for it.
ReplyMemory::~ReplyMemory() { releaseHeld(held_, false); }

void ReplyMemory::add(std::size_t bytes) { addHeld(bytes, true); }

void ReplyMemory::release(std::size_t bytes) { releaseHeld(bytes, true); }

void ReplyMemory::addHeld(std::size_t bytes, bool queued) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queued) {
        // stillSince_ starts when the queue goes from empty to holding something.
        if (queued_ == 0) stillSince_ = monotonicMillis();
        queued_ += bytes;
    }
    held_ += bytes;
    budget_.held_.fetch_add(bytes, std::memory_order_relaxed);
    // A draining connection's additions also join the budget's draining_ count, as markDraining
    // did for what it held then.
    if (draining_) budget_.draining_.fetch_add(bytes, std::memory_order_relaxed);
}

void ReplyMemory::releaseHeld(std::size_t bytes, bool queued) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        releaseHeldLocked(bytes, queued);
        // The connection's own waiter is poked under its lock; the budget-wide wake follows after
        // that lock is dropped, so the two mutexes are not nested here.
        if (held_ == 0 && waiter_) waiter_->roomMayBeBack();
    }
    budget_.released();
}

void ReplyMemory::releaseHeldLocked(std::size_t bytes, bool queued) {
    // bytes becomes what releasable allows out of held_, and the connection and the budget then
    // both drop by that same amount.
    bytes = releasable("queued-reply memory of a connection", held_, bytes);
    held_ -= bytes;
    if (queued && bytes > 0) {
        queued_ -= std::min(bytes, queued_);
        // Any release of queued bytes counts as movement and restarts stillSince_.
        stillSince_ = monotonicMillis();
    }
    // queued_ is clamped so it never claims more than is still held.
    queued_ = std::min(queued_, held_);
    budget_.held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (draining_) budget_.draining_.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t ReplyMemory::queued() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queued_;
}

std::size_t ReplyMemory::held() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_;
}

void ReplyMemory::moved() {
    std::lock_guard<std::mutex> guard(mutex_);
    stillSince_ = monotonicMillis();
}

std::int64_t ReplyMemory::stillSince() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stillSince_;
}

void ReplyMemory::markDraining() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (draining_) return;
    draining_ = true;
    // On first marking, all bytes held now join the budget's draining count, and the waiter is
    // woken because the counted use just fell.
    budget_.draining_.fetch_add(held_, std::memory_order_relaxed);
    if (waiter_) waiter_->roomMayBeBack();
}

bool ReplyMemory::draining() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return draining_;
}

ReplyMemory::Charge ReplyMemory::charge(std::size_t bytes) {
    addHeld(bytes, false);
    // The Charge holds a shared_ptr to this ReplyMemory, so this must already be owned by one.
    return Charge(shared_from_this(), bytes);
}

ReplyMemory::Charge& ReplyMemory::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        // This charge's own bytes are released before it takes over the other's.
        if (owner_) owner_->releaseHeld(bytes_, false);
        owner_ = std::move(other.owner_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

ReplyMemory::Charge::~Charge() {
    if (owner_) owner_->releaseHeld(bytes_, false);
}

ReplyRoomWait::ReplyRoomWait(ReplyMemory& own, ReplyRoomWaiter& waiter) : own_(own), waiter_(waiter) {
    {
        std::lock_guard<std::mutex> guard(own_.mutex_);
        // Registers as the connection's own waiter before joining the budget's list.
        own_.waiter_ = &waiter_;
    }
    ReplyMemoryBudget& budget = own_.budget_;
    std::lock_guard<std::mutex> guard(budget.waitersMutex_);
    next_ = budget.firstWait_;
    if (next_) next_->previous_ = this;
    budget.firstWait_ = this;
    budget.waiterCount_.fetch_add(1, std::memory_order_release);
}

ReplyRoomWait::~ReplyRoomWait() {
    {
        ReplyMemoryBudget& budget = own_.budget_;
        std::lock_guard<std::mutex> guard(budget.waitersMutex_);
        (previous_ ? previous_->next_ : budget.firstWait_) = next_;
        if (next_) next_->previous_ = previous_;
        budget.waiterCount_.fetch_sub(1, std::memory_order_release);
    }
    // The connection's waiter pointer is cleared only after the wait is off the budget's list.
    std::lock_guard<std::mutex> guard(own_.mutex_);
    own_.waiter_ = nullptr;
}

}  // namespace tavlink
