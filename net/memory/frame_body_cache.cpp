#include "net/memory/frame_body_cache.h"

#include <sys/mman.h>

#include <algorithm>

#include "runtime/limits.h"
#include "runtime/monotonic_clock.h"

namespace tavlink {
BodyPages::BodyPages(std::size_t size) {
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(at);
    size_ = size;
}

BodyPages::BodyPages(BodyPages&& other) noexcept : data_(other.data_), size_(other.size_), lent_(other.lent_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.lent_ = false;
}

BodyPages& BodyPages::operator=(BodyPages&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = other.data_;
        size_ = other.size_;
        lent_ = other.lent_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.lent_ = false;
    }
    return *this;
}

void BodyPages::unmap() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    lent_ = false;
}

std::size_t FrameBodyCache::stepped(std::size_t size) { return (size + kStep - 1) / kStep * kStep; }

BodyPages FrameBodyCache::take(std::size_t size) {
    const std::size_t want = stepped(size);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The newest first: it is the likeliest to be resident still.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->pages.size() != want) continue;
            BodyPages pages = std::move(it->pages);
            kept_.erase(std::next(it).base());
            keptBytes_ -= want;
            lentBytes_ += want;
            pages.lent_ = true;
            return pages;
        }
    }
    return BodyPages(want);
}

void FrameBodyCache::give(BodyPages pages) {
    if (!pages.data()) return;
    std::vector<Kept> dropped;  // unmapped outside the lock, as pages is when not kept
    std::lock_guard<std::mutex> guard(mutex_);
    if (pages.lent_) lentBytes_ -= pages.size();
    pages.lent_ = false;
    if (lentBytes_ + pages.size() > bound_) return;
    while (keptBytes_ + lentBytes_ + pages.size() > bound_) {
        keptBytes_ -= kept_.front().pages.size();
        dropped.push_back(std::move(kept_.front()));
        kept_.erase(kept_.begin());
    }
    keptBytes_ += pages.size();
    kept_.push_back(Kept{std::move(pages), monotonicMillis()});
}

void FrameBodyCache::releaseIdle(std::int64_t now) {
    std::vector<Kept> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    auto fresh = std::find_if(kept_.begin(), kept_.end(),
                              [&](const Kept& kept) { return now - kept.since < kKeptFrameBodyIdleMs; });
    for (auto it = kept_.begin(); it != fresh; ++it) {
        keptBytes_ -= it->pages.size();
        dropped.push_back(std::move(*it));
    }
    kept_.erase(kept_.begin(), fresh);
}

void FrameBodyCache::releaseAll() {
    std::vector<Kept> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    dropped.swap(kept_);
    keptBytes_ = 0;
}

std::size_t FrameBodyCache::keptBytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return keptBytes_;
}

std::size_t FrameBodyCache::heldBytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return keptBytes_ + lentBytes_;
}

std::size_t FrameBodyCache::keptCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return kept_.size();
}

}  // namespace tavlink
