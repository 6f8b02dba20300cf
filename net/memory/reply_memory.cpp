#include "net/memory/reply_memory.h"

#include <algorithm>

#include "runtime/accounting_check.h"
#include "runtime/limits.h"
#include "runtime/monotonic_clock.h"

namespace tavlink {

bool ReplyMemoryBudget::wouldPass(std::size_t bytes) const {
    const std::size_t counted = held() - std::min(held(), draining());
    return counted + bytes > capacity();
}

ReplyMemory::~ReplyMemory() { releaseHeld(held_, false); }

void ReplyMemory::add(std::size_t bytes) { addHeld(bytes, true); }

void ReplyMemory::release(std::size_t bytes) { releaseHeld(bytes, true); }

void ReplyMemory::addHeld(std::size_t bytes, bool queued) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queued) {
        if (queued_ == 0) stillSince_ = monotonicMillis();
        queued_ += bytes;
    }
    held_ += bytes;
    budget_.held_.fetch_add(bytes, std::memory_order_relaxed);
    if (draining_) budget_.draining_.fetch_add(bytes, std::memory_order_relaxed);
}

void ReplyMemory::releaseHeld(std::size_t bytes, bool queued) {
    std::lock_guard<std::mutex> guard(mutex_);
    bytes = releasable("queued-reply memory of a connection", held_, bytes);
    held_ -= bytes;
    if (queued && bytes > 0) {
        queued_ -= std::min(bytes, queued_);
        stillSince_ = monotonicMillis();
    }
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
    budget_.draining_.fetch_add(held_, std::memory_order_relaxed);
}

bool ReplyMemory::draining() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return draining_;
}

ReplyMemory::Charge ReplyMemory::charge(std::size_t bytes) {
    addHeld(bytes, false);
    return Charge(shared_from_this(), bytes);
}

ReplyMemory::Charge& ReplyMemory::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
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

}  // namespace tavlink
