#pragma once
// One process-wide budget for large frame bodies. A receiver whose frame is
// above kFrameBodyThreshold takes budget for it before reading the body, waiting in
// arrival order while others hold it (its peer is slowed by TCP meanwhile);
// smaller frames never wait. A frame counts its message until the message is
// freed, and its compressed block too while that is being read and expanded.
// A request larger than the whole budget waits until it can have all of it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "runtime/limits.h"

namespace tavlink {

class FrameBodyBudget {
public:
    explicit FrameBodyBudget(std::size_t capacity) : capacity_(capacity) {}

    class Grant {
    public:
        Grant() = default;
        Grant(Grant&& other) noexcept;
        Grant& operator=(Grant&& other) noexcept;
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;
        ~Grant() { release(); }

        std::size_t size() const { return bytes_; }
        // Gives back what is above bytes.
        void shrinkTo(std::size_t bytes);

    private:
        friend class FrameBodyBudget;
        Grant(FrameBodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        void release();

        FrameBodyBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // Waits until the bytes (at most the whole budget) are free and every
    // earlier request has been served. stopRequested is asked at every wake
    // (wakeWaiters, a release, at least once a second) and ends the wait with
    // none; whileWaiting runs at each of those wakes.
    std::optional<Grant> acquire(std::size_t bytes, const std::function<bool()>& stopRequested,
                                 const std::function<void()>& whileWaiting = {});
    // A connection is being removed: its waiting receiver must notice.
    void wakeWaiters();

    std::size_t capacity() const;
    std::size_t used() const;
    std::size_t waiting() const;
    // Only while nothing is held or waited for (tests, start-up).
    void setCapacity(std::size_t capacity);

private:
    void give(std::size_t bytes);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::deque<std::uint64_t> queue_;
};

// A quarter of physical memory, at most 512 MiB.
std::size_t defaultFrameBodyBudget();
FrameBodyBudget& frameBodyBudget();

}  // namespace tavlink
