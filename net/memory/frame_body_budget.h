#pragma once
// One process-wide budget for large frame bodies. A receiver whose frame is
// above kFrameBodyThreshold takes budget for the body as it arrives, a step at a time
// (the whole of it at once on a link that hands frames over whole), so a
// peer that trickles a large frame holds no more than it sent and one step;
// its pages are mapped as the steps are granted, never ahead of them.
// Steps are served in arrival order while others hold the budget (the peer
// is slowed by TCP meanwhile); smaller frames never wait. The budget is never
// passed. Each frame says at the start what it will take in all (at most the
// whole budget), and a step is granted only while the frames still arriving
// can all be completed one after another, each from what is free once those
// before it are done with theirs: frames that each hold part of the budget
// never wait for one another for good. A frame counts its message until the
// message is freed, and its compressed block too while that is being read
// and expanded.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/limits.h"
#include "runtime/recycled_records.h"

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
        // Waits for bytes more as acquire does, within the total the frame
        // announced. False when stopped.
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

    // Waits until the bytes (at most the whole budget) are free, every
    // earlier request that can be served has been and the frames arriving
    // can still all complete with this one's total (at least bytes, at most
    // the whole budget) among them; the frame counts as arriving until the
    // grant's arrived() or its end. stopRequested is asked at every wake
    // (wakeWaiters, a release, at least once a second) and ends the wait with
    // none; whileWaiting runs at each of those wakes.
    std::optional<Grant> acquire(std::size_t bytes, const std::function<bool()>& stopRequested,
                                 const std::function<void()>& whileWaiting = {}, std::size_t total = 0);
    // All of bytes for a frame that arrives whole into it, when that is free
    // now, no request waits and the frames arriving can all still complete;
    // none otherwise. Never waits and wakes nobody.
    std::optional<Grant> tryAcquire(std::size_t bytes);
    // A connection is being removed: its waiting receiver must notice.
    void wakeWaiters();

    std::size_t capacity() const;
    std::size_t used() const;
    std::size_t waiting() const;
    // Only while nothing is held or waited for (tests, start-up).
    void setCapacity(std::size_t capacity);

private:
    struct Arriving {
        std::size_t granted = 0;
        std::size_t total = 0;
    };
    struct Request {
        std::uint64_t ticket = 0;
        std::uint64_t frame = 0;  // the arriving frame it is a step of; 0: a new one
        std::size_t need = 0;
        std::size_t total = 0;  // a new frame's
    };

    // Of the arriving frame's grant, when it is one.
    void give(std::size_t bytes, std::uint64_t arriving = 0);
    void leaveArriving(std::uint64_t ticket);
    // Waits for its turn and the room; false when stopped.
    bool wait(std::unique_lock<std::mutex>& lock, const Request& request, const std::function<bool()>& stopRequested,
              const std::function<void()>& whileWaiting);
    // Whether every arriving frame could still be completed, one after
    // another, once the request is granted.
    bool safeWith(const Request& request) const;
    // The first waiting request that is safe, in arrival order: it alone may
    // take budget. 0 when none is.
    std::uint64_t nextInLine();
    void changed();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::uint64_t nextTicket_ = 1;
    std::deque<Request> queue_;
    // The frames taking steps, by ticket; a node per frame, recycled.
    std::map<std::uint64_t, Arriving, std::less<>, RecordAllocator<std::pair<const std::uint64_t, Arriving>>>
        arriving_;
    // safeWith's list of frames, kept so that working it out allocates nothing.
    mutable std::vector<std::pair<std::size_t, std::size_t>> safeFrames_;
    std::uint64_t version_ = 1;  // of what nextInLine depends on
    std::uint64_t chosenVersion_ = 0;
    std::uint64_t chosen_ = 0;
};

// Scaled with the host's memory (runtime/memory_bounds.h); what the page
// cache keeps is part of it and not granted.
std::size_t defaultFrameBodyBudget();
FrameBodyBudget& frameBodyBudget();

}  // namespace tavlink
