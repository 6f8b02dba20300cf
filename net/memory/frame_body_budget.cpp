#include "net/memory/frame_body_budget.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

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
    budget_->give(bytes_ - bytes, ticket_);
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
    // A frame that has arrived takes what it grows by as a frame of its own.
    const Request request{budget_->nextTicket_++, ticket_, bytes, ticket_ == 0 ? bytes : 0};
    if (!budget_->wait(lock, request, stopRequested, whileWaiting)) return false;
    bytes_ += bytes;
    return true;
}

void FrameBodyBudget::changed() {
    ++version_;
    changed_.notify_all();
}

void FrameBodyBudget::give(std::size_t bytes, std::uint64_t arriving) {
    std::lock_guard<std::mutex> guard(mutex_);
    used_ -= releasable("frame-body budget", used_, bytes);
    auto frame = arriving_.find(arriving);
    if (frame != arriving_.end()) {
        // It needs that much less in all.
        frame->second.granted -= std::min(frame->second.granted, bytes);
        frame->second.total -= std::min(frame->second.total, bytes);
    }
    changed();
}

// What it was granted now counts as a message's, which is freed in time.
void FrameBodyBudget::leaveArriving(std::uint64_t ticket) {
    std::lock_guard<std::mutex> guard(mutex_);
    arriving_.erase(ticket);
    changed();
}

// Frames that have arrived free their budget in time, whatever the others do,
// and so do those that need no more of it; those that do need more hold
// theirs until they get it. A request is safe when it fits beside what those
// hold (so it gets its room in time, with no other grant before it), and when
// after it every frame that needs more can complete: taken from the one with
// least still to come, each finds what it lacks free once those before it
// are done with theirs.
bool FrameBodyBudget::safeWith(const Request& request) const {
    std::size_t stuck = 0;
    auto& frames = safeFrames_;  // still to come, granted
    frames.clear();
    for (const auto& [ticket, frame] : arriving_) {
        if (frame.total > frame.granted) stuck += frame.granted;
        const std::size_t has = frame.granted + (ticket == request.frame ? request.need : 0);
        if (frame.total > has) frames.emplace_back(frame.total - has, has);
    }
    if (stuck > capacity_ || request.need > capacity_ - stuck) return false;
    if (request.frame == 0 && request.total > request.need) {
        frames.emplace_back(request.total - request.need, request.need);
    }
    std::size_t granted = 0;
    for (const auto& frame : frames) granted += frame.second;
    if (granted > capacity_) return false;
    std::sort(frames.begin(), frames.end());
    std::size_t free = capacity_ - granted;
    for (const auto& [toCome, has] : frames) {
        if (toCome > free) return false;
        free += has;
    }
    return true;
}

std::uint64_t FrameBodyBudget::nextInLine() {
    if (chosenVersion_ != version_) {
        chosenVersion_ = version_;
        auto first = std::find_if(queue_.begin(), queue_.end(), [&](const Request& r) { return safeWith(r); });
        chosen_ = first == queue_.end() ? 0 : first->ticket;
    }
    return chosen_;
}

bool FrameBodyBudget::wait(std::unique_lock<std::mutex>& lock, const Request& request,
                           const std::function<bool()>& stopRequested, const std::function<void()>& whileWaiting) {
    queue_.push_back(request);
    changed();
    const auto leave = [&] {
        queue_.erase(std::find_if(queue_.begin(), queue_.end(),
                                  [&](const Request& r) { return r.ticket == request.ticket; }));
        changed();  // the next in line may fit as well
    };
    while (true) {
        if (nextInLine() == request.ticket && used_ + request.need <= capacity_) {
            used_ += request.need;
            auto frame = arriving_.find(request.frame);
            if (frame != arriving_.end()) frame->second.granted += request.need;
            leave();
            return true;
        }
        // What changes while the callbacks run is not missed.
        const std::uint64_t seen = version_;
        lock.unlock();
        const bool stop = stopRequested && stopRequested();
        if (!stop && whileWaiting) whileWaiting();
        lock.lock();
        if (stop) {
            leave();
            return false;
        }
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return version_ != seen; });
    }
}

std::optional<FrameBodyBudget::Grant> FrameBodyBudget::acquire(std::size_t bytes,
                                                                const std::function<bool()>& stopRequested,
                                                                const std::function<void()>& whileWaiting,
                                                                std::size_t total) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t need = std::min(bytes, capacity_);
    const Request request{nextTicket_++, 0, need, std::clamp(total, need, capacity_)};
    if (!wait(lock, request, stopRequested, whileWaiting)) return std::nullopt;
    arriving_.emplace(request.ticket, Arriving{need, request.total});
    changed();
    return Grant(this, need, request.ticket);
}

std::optional<FrameBodyBudget::Grant> FrameBodyBudget::tryAcquire(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Request request{nextTicket_++, 0, bytes, bytes};
    if (!queue_.empty() || bytes > capacity_ - std::min(used_, capacity_) || !safeWith(request)) return std::nullopt;
    used_ += bytes;
    arriving_.emplace(request.ticket, Arriving{bytes, bytes});
    // Less is free for everyone: a waiter has nothing to wake for, but what
    // it worked out before no longer holds.
    ++version_;
    return Grant(this, bytes, request.ticket);
}

void FrameBodyBudget::wakeWaiters() {
    std::lock_guard<std::mutex> guard(mutex_);
    changed();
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
    changed();
}

}  // namespace tavlink
