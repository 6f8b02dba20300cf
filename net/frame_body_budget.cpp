/*
 * Holds one budget of bytes that waiters take in ticket order: acquire queues a ticket and waits
 * until that ticket is at the front and its bytes fit. A Grant holds what was given and returns it
 * when shrunk, released, moved over or destroyed. give returns the bytes and notifies every
 * waiter.
 */
#include "net/frame_body_budget.h"

#include <algorithm>
#include <chrono>

#include "net/frame_body_cache.h"
#include "runtime/limits.h"
#include "runtime/physical_memory.h"

namespace tavlink {

// The moved-from grant is left holding nothing, so its destructor returns nothing.
FrameBodyBudget::Grant::Grant(Grant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
    other.bytes_ = 0;
}

FrameBodyBudget::Grant& FrameBodyBudget::Grant::operator=(Grant&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
    }
    return *this;
}

void FrameBodyBudget::Grant::shrinkTo(std::size_t bytes) {
    // Asking for a size at or above the current one changes nothing.
    if (!budget_ || bytes >= bytes_) return;
    budget_->give(bytes_ - bytes);
    bytes_ = bytes;
}

void FrameBodyBudget::Grant::release() {
    if (budget_) budget_->give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

void FrameBodyBudget::give(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Clamped, so returning more than is used leaves zero instead of wrapping.
    used_ -= std::min(bytes, used_);
    changed_.notify_all();
}

std::optional<FrameBodyBudget::Grant> FrameBodyBudget::acquire(std::size_t bytes,
                                                                const std::function<bool()>& stopRequested,
                                                                const std::function<void()>& whileWaiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    while (true) {
        // Capped: with a capacity of 100, a request for 150 is granted 100, once nothing else is
        // held.
        const std::size_t need = std::min(bytes, capacity_);
        // Strictly in order: a smaller request behind the front waits even when it would fit.
        if (queue_.front() == ticket && used_ + need <= capacity_) {
            queue_.pop_front();
            used_ += need;
            changed_.notify_all();  // the next in line may fit as well
            return Grant(this, need);
        }
        // The callbacks run without the lock, so they can call into the budget.
        lock.unlock();
        const bool stop = stopRequested && stopRequested();
        if (!stop && whileWaiting) whileWaiting();
        lock.lock();
        if (stop) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            changed_.notify_all();
            return std::nullopt;
        }
        // The one-second limit asks stopRequested again even when nothing notifies.
        changed_.wait_for(lock, std::chrono::seconds(1));
    }
}

void FrameBodyBudget::wakeWaiters() {
    std::lock_guard<std::mutex> guard(mutex_);
    changed_.notify_all();
}

std::size_t FrameBodyBudget::capacity() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return capacity_;
}

std::size_t FrameBodyBudget::used() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return used_;
}

std::size_t FrameBodyBudget::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}

void FrameBodyBudget::setCapacity(std::size_t capacity) {
    std::lock_guard<std::mutex> guard(mutex_);
    capacity_ = capacity;
    changed_.notify_all();
}

std::size_t defaultFrameBodyBudget() { return shareOfPhysicalMemory(kFrameBodyShare, kFrameBodyCeiling); }

// What the frame-body cache keeps is part of the same memory.
FrameBodyBudget& frameBodyBudget() {
    // Built on the first call; the cache's share is subtracted from the default size.
    static FrameBodyBudget budget(defaultFrameBodyBudget() - frameBodyCacheBound(defaultFrameBodyBudget()));
    return budget;
}

}  // namespace tavlink
