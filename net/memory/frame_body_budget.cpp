#include "net/memory/frame_body_budget.h"

#include <algorithm>
#include <chrono>

#include "runtime/accounting_check.h"
#include "runtime/limits.h"

namespace tavlink {

FrameBodyBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_), ticket_(other.ticket_) {
    other.budget_ = nullptr;
    other.bytes_ = 0;
    other.ticket_ = 0;
}

FrameBodyBudget::Grant& FrameBodyBudget::Grant::operator=(Grant&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        ticket_ = other.ticket_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
        other.ticket_ = 0;
    }
    return *this;
}

void FrameBodyBudget::Grant::shrinkTo(std::size_t bytes) {
    if (!budget_ || bytes >= bytes_) return;
    budget_->give(bytes_ - bytes);
    bytes_ = bytes;
}

void FrameBodyBudget::Grant::arrived() {
    if (!budget_ || ticket_ == 0) return;
    budget_->leaveArriving(ticket_);
    ticket_ = 0;
}

void FrameBodyBudget::Grant::release() {
    arrived();
    if (budget_) budget_->give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

bool FrameBodyBudget::Grant::grow(std::size_t bytes, const std::function<bool()>& stopRequested,
                                  const std::function<void()>& whileWaiting) {
    if (!budget_) return false;
    std::unique_lock<std::mutex> lock(budget_->mutex_);
    if (!budget_->wait(lock, bytes, ticket_, stopRequested, whileWaiting)) return false;
    bytes_ += bytes;
    return true;
}

void FrameBodyBudget::give(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    used_ -= releasable("frame-body budget", used_, bytes);
    changed_.notify_all();
}

// The next oldest may now take its steps without waiting.
void FrameBodyBudget::leaveArriving(std::uint64_t ticket) {
    std::lock_guard<std::mutex> guard(mutex_);
    arriving_.erase(ticket);
    changed_.notify_all();
}

bool FrameBodyBudget::wait(std::unique_lock<std::mutex>& lock, std::size_t need, std::uint64_t arriving,
                           const std::function<bool()>& stopRequested, const std::function<void()>& whileWaiting) {
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    while (true) {
        const bool oldest = arriving != 0 && !arriving_.empty() && *arriving_.begin() == arriving;
        if (oldest || (queue_.front() == ticket && used_ + need <= capacity_)) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            used_ += need;
            changed_.notify_all();  // the next in line may fit as well
            return true;
        }
        lock.unlock();
        const bool stop = stopRequested && stopRequested();
        if (!stop && whileWaiting) whileWaiting();
        lock.lock();
        if (stop) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            changed_.notify_all();
            return false;
        }
        changed_.wait_for(lock, std::chrono::seconds(1));
    }
}

std::optional<FrameBodyBudget::Grant> FrameBodyBudget::acquire(std::size_t bytes,
                                                                const std::function<bool()>& stopRequested,
                                                                const std::function<void()>& whileWaiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t need = std::min(bytes, capacity_);
    if (!wait(lock, need, 0, stopRequested, whileWaiting)) return std::nullopt;
    const std::uint64_t ticket = nextTicket_++;
    arriving_.insert(ticket);
    return Grant(this, need, ticket);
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

}  // namespace tavlink
