#pragma once
// One process-wide budget for large frame bodies. A receiver whose frame is
// above kFrameBodyThreshold takes budget for the body as it arrives, a step at a time
// (the whole of it at once on a link that hands frames over whole), so a
// peer that trickles a large frame holds no more than it sent and one step.
// Steps are served in arrival order while others hold the budget (the peer
// is slowed by TCP meanwhile); smaller frames never wait. The oldest frame
// still arriving always gets its next step, so frames that each hold part of
// the budget never wait for one another for good: the budget may be passed
// by at most that one frame. A frame counts its message until the message is
// freed, and its compressed block too while that is being read and expanded.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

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
        // Waits for bytes more as acquire does, but never while this is the
        // oldest frame still arriving. False when stopped.
        bool grow(std::size_t bytes, const std::function<bool()>& stopRequested,
                  const std::function<void()>& whileWaiting = {});
        // The frame has arrived whole: it no longer takes steps.
        void arrived();

    private:
        friend class FrameBodyBudget;
        Grant(FrameBodyBudget* budget, std::size_t bytes, std::uint64_t ticket)
            : budget_(budget), bytes_(bytes), ticket_(ticket) {}
        void release();

        FrameBodyBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
        std::uint64_t ticket_ = 0;  // while the frame is arriving
    };

    // Waits until the bytes (at most the whole budget) are free and every
    // earlier request has been served; the frame counts as arriving until
    // the grant's arrived() or its end. stopRequested is asked at every wake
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
    void leaveArriving(std::uint64_t ticket);
    // Waits for its turn and the room (the oldest arriving frame, when given,
    // needs neither); false when stopped.
    bool wait(std::unique_lock<std::mutex>& lock, std::size_t need, std::uint64_t arriving,
              const std::function<bool()>& stopRequested, const std::function<void()>& whileWaiting);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::uint64_t nextTicket_ = 1;
    std::deque<std::uint64_t> queue_;
    std::set<std::uint64_t> arriving_;  // the frames taking steps, oldest first
};

// A quarter of physical memory, at most 512 MiB.
std::size_t defaultFrameBodyBudget();
FrameBodyBudget& frameBodyBudget();

}  // namespace tavlink
