#pragma once
// Pages for large frame bodies, and the few freed ones kept for the next large
// frames. A fresh mapping costs a page fault for every 4 KiB a body fills,
// which on some hosts is slower than the link; a kept one is already resident.
// The bound is taken out of the frame-body budget (the budget grants frames
// only the rest) and covers the kept pages and those lent out again until
// they come back: a lent mapping is resident before its frame's bytes (and
// their budget) arrive. A mapping unused for a few seconds goes back to the
// system.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavlink {

// An anonymous private mapping; unmapped when destroyed.
class BodyPages {
public:
    BodyPages() = default;
    explicit BodyPages(std::size_t size);
    ~BodyPages() { unmap(); }
    BodyPages(BodyPages&& other) noexcept;
    BodyPages& operator=(BodyPages&& other) noexcept;
    BodyPages(const BodyPages&) = delete;
    BodyPages& operator=(const BodyPages&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    friend class FrameBodyCache;
    void unmap();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool lent_ = false;  // handed out from the kept ones
};

class FrameBodyCache {
public:
    // Mappings come in steps of this, so bodies of nearly the same size share them.
    static constexpr std::size_t kStep = 64 * 1024;

    explicit FrameBodyCache(std::size_t bound) : bound_(bound) {}

    // At least size bytes: a kept mapping of that step, else a fresh one
    // (data() null when the system has none). Every taken mapping is to be
    // given back.
    BodyPages take(std::size_t size);
    // Keeps the pages when they fit the bound beside what is lent (making
    // room by unmapping the longest kept), else unmaps them.
    void give(BodyPages pages);
    // Unmaps what has been kept since before now - kKeptFrameBodyIdleMs
    // (monotonicMillis).
    void releaseIdle(std::int64_t now);
    void releaseAll();

    std::size_t bound() const { return bound_; }
    std::size_t keptBytes() const;
    std::size_t keptCount() const;
    // Kept and lent: never above the bound.
    std::size_t heldBytes() const;

private:
    struct Kept {
        BodyPages pages;
        std::int64_t since;
    };
    static std::size_t stepped(std::size_t size);

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::vector<Kept> kept_;  // oldest first
    std::size_t keptBytes_ = 0;
    std::size_t lentBytes_ = 0;
};

// What the process keeps of a frame-body budget of that size.
std::size_t frameBodyCacheBound(std::size_t budget);
// The process's cache, beside frameBodyBudget().
FrameBodyCache& frameBodyCache();

}  // namespace tavlink
