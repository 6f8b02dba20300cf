#pragma once
// The one container of the server: a producer/consumer queue with exactly one
// consumer (which ends on the stop item, an empty pointer), and a locked list
// that its owners walk and edit under the queue's own mutex. Callbacks run
// under that mutex, which is not recursive and innermost in the lock order.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tavlink {

// Allocator: where the deque's blocks come from (a recycling one keeps a busy
// queue off the heap).
template <typename T, typename Allocator = std::allocator<T>>
class BlockingQueue {
public:
    using Items = std::deque<T, Allocator>;

    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    void push(T item) {
        std::lock_guard<std::mutex> guard(mutex_);
        bool wasEmpty = items_.empty();
        items_.push_back(std::move(item));
        if (wasEmpty) notEmpty_.notify_one();
    }

    void pushStop() { push(T{}); }

    // Ahead of everything queued: an item whose handling was already begun.
    void pushFront(T item) {
        std::lock_guard<std::mutex> guard(mutex_);
        bool wasEmpty = items_.empty();
        items_.push_front(std::move(item));
        if (wasEmpty) notEmpty_.notify_one();
    }

    // For the consumer: waits while empty and leaves the item queued, so it
    // can take a lock of its own before it pops.
    void waitNotEmpty() {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !items_.empty(); });
    }

    // Waits while empty; the returned item may be the stop item.
    T pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !items_.empty(); });
        T item = std::move(items_.front());
        items_.pop_front();
        if (items_.empty()) drained_.notify_one();
        return item;
    }

    // For the one consumer: waits while empty, at most timeout; true when an
    // item is there (pop then returns at once).
    template <typename Rep, typename Period>
    bool waitNotEmptyFor(const std::chrono::duration<Rep, Period>& timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return notEmpty_.wait_for(lock, timeout, [this] { return !items_.empty(); });
    }

    void waitDrained() {
        std::unique_lock<std::mutex> lock(mutex_);
        drained_.wait(lock, [this] { return items_.empty(); });
    }

    // Applies to the first item the predicate accepts (the head without one).
    template <typename Predicate, typename Apply>
    bool findApply(Predicate&& predicate, Apply&& apply) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& item : items_) {
            if (predicate(item)) {
                apply(item);
                return true;
            }
        }
        return false;
    }

    template <typename Apply>
    bool applyHead(Apply&& apply) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (items_.empty()) return false;
        apply(items_.front());
        return true;
    }

    template <typename Predicate, typename Visit>
    void forEach(Predicate&& predicate, Visit&& visit, bool firstOnly) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (!predicate(items_[i])) continue;
            visit(items_[i]);
            if (firstOnly) return;
        }
    }

    void clear() {
        Items doomed;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            doomed.swap(items_);
            drained_.notify_one();
        }
    }

    template <typename Destroy>
    void clearWith(Destroy&& destroy) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& item : items_) destroy(item);
        items_.clear();
        drained_.notify_one();
    }

    // For list owners: runs fn(items) under the queue's mutex.
    template <typename Fn>
    decltype(auto) withLock(Fn&& fn) {
        std::lock_guard<std::mutex> guard(mutex_);
        return fn(items_);
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.size();
    }

    bool empty() const { return size() == 0; }

private:
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable drained_;
    Items items_;
};

}  // namespace tavlink
