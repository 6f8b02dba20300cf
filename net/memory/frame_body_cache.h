#pragma once
// Pages for large frame bodies, and the few freed ones kept for the next large
// frames. A fresh mapping costs a page fault for every 4 KiB a body fills,
// which on some hosts is slower than the link; a kept one is already resident.
// The bound is taken out of the frame-body budget (the budget grants frames
// only the rest) and covers the kept pages and those lent out again until
// they come back: a lent mapping is resident before its frame's bytes (and
// their budget) arrive. A mapping unused for a few seconds goes back to the
// system. Everything mapped for bodies is counted, so tests see that the
// mappings follow the budget.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavlink {

// An anonymous private mapping; unmapped when destroyed.
class BodyPages {
public:
    BodyPages() = default;
    // data() null when the system has no room for it.
    explicit BodyPages(std::size_t size);
    ~BodyPages() { unmap(); }
    BodyPages(BodyPages&& other) noexcept;
    BodyPages& operator=(BodyPages&& other) noexcept;
    BodyPages(const BodyPages&) = delete;
    BodyPages& operator=(const BodyPages&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // To size bytes (page multiples), keeping the contents up to the smaller
    // size; the pages may move. False, the mapping unchanged, when the system
    // has no room.
    bool resize(std::size_t size);

private:
    friend class FrameBodyCache;
    void unmap();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t lent_ = 0;  // its size when handed out from the kept ones
};

// What BodyPages map now, in the whole process.
std::size_t mappedBodyBytes();
// Tests: a mapping or growth that would take mappedBodyBytes() past this
// fails as the system's would. SIZE_MAX: none.
void setBodyPagesLimit(std::size_t bytes);

class FrameBodyCache {
public:
    // Mappings come in steps of this, so bodies of nearly the same size share them.
    static constexpr std::size_t kStep = 64 * 1024;

    explicit FrameBodyCache(std::size_t bound) : bound_(bound) {}
    // size rounded up to the steps.
    static std::size_t stepped(std::size_t size);

    // At least size bytes: the newest kept mapping that large, else a fresh
    // one of size in steps (data() null when the system has none). Every
    // taken mapping is to be given back.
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

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::vector<Kept> kept_;  // oldest first
    std::size_t keptBytes_ = 0;
    std::size_t lentBytes_ = 0;
};

// The process's cache, beside frameBodyBudget().
FrameBodyCache& frameBodyCache();

}  // namespace tavlink
