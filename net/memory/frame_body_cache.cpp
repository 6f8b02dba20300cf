/*
 * Maps anonymous pages for large frame bodies, counts every mapped byte process-wide against an
 * optional test limit, and keeps freed mappings for reuse. BodyPages reserves its count before
 * mmap and undoes it when mapping fails, so mappedBodyBytes never lags a live mapping.
 * FrameBodyCache hands out the newest kept mapping that is large enough and records it as lent. On
 * give it first subtracts what was lent, then keeps the pages within the bound by unmapping the
 * oldest kept ones; releaseIdle unmaps those kept too long.
 */
#include "net/memory/frame_body_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "runtime/limits.h"
#include "runtime/monotonic_clock.h"

namespace tavlink {
namespace {

std::atomic<std::size_t> g_mapped{0};
// SIZE_MAX means no limit; setBodyPagesLimit lowers it for tests.
std::atomic<std::size_t> g_limit{SIZE_MAX};

// Counts bytes more as mapped, unless that passes the tests' limit.
bool countMapping(std::size_t bytes) {
    const std::size_t limit = g_limit.load(std::memory_order_relaxed);
    std::size_t now = g_mapped.load(std::memory_order_relaxed);
    // When another thread changed the count between the load and the exchange, the loop retries
    // with the reloaded value.
    do {
        // The first test keeps limit - now from wrapping when the count is already past a limit
        // set lower afterwards; the second avoids overflowing now + bytes. For example, with a
        // limit of 1 MiB, 960 KiB mapped and 128 KiB asked, 128 > 64, so the mapping is refused.
        if (now > limit || bytes > limit - now) return false;
    } while (!g_mapped.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void uncountMapping(std::size_t bytes) { g_mapped.fetch_sub(bytes, std::memory_order_relaxed); }

// ThreadSanitizer does not follow pages that mremap moves: what it recorded
// of the ranges left behind and landed on would be reported as races between
// the threads that used those addresses before. Its builds copy instead.
void* remapPages(void* data, std::size_t from, std::size_t to) {
#if defined(__SANITIZE_THREAD__)
    void* at = ::mmap(nullptr, to, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return at;
    // Only the smaller size is copied: a shrink keeps the first to bytes, and a grow leaves the
    // new tail zero-filled as fresh anonymous pages are.
    std::copy_n(static_cast<const std::uint8_t*>(data), std::min(from, to), static_cast<std::uint8_t*>(at));
    ::munmap(data, from);
    return at;
#else
    return ::mremap(data, from, to, MREMAP_MAYMOVE);
#endif
}

}  // namespace

std::size_t mappedBodyBytes() { return g_mapped.load(std::memory_order_relaxed); }

void setBodyPagesLimit(std::size_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

BodyPages::BodyPages(std::size_t size) {
    // The count is taken before mapping, so concurrent callers cannot together pass the limit; on
    // refusal data() stays null and size() stays zero.
    if (!countMapping(size)) return;
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        uncountMapping(size);
        return;
    }
    data_ = static_cast<std::uint8_t*>(at);
    size_ = size;
}

bool BodyPages::resize(std::size_t size) {
    // An empty object just maps fresh, and the move assignment has nothing of its own to unmap.
    if (!data_) {
        *this = BodyPages(size);
        return data_ != nullptr;
    }
    if (size == size_) return true;
    // Only the growth is counted up front; a shrink is uncounted after the remap succeeds, so a
    // failure leaves both the count and the mapping as they were.
    if (size > size_ && !countMapping(size - size_)) return false;
    void* at = remapPages(data_, size_, size);
    if (at == MAP_FAILED) {
        if (size > size_) uncountMapping(size - size_);
        return false;
    }
    if (size < size_) uncountMapping(size_ - size);
    data_ = static_cast<std::uint8_t*>(at);
    size_ = size;
    return true;
}

// lent_ moves with the pages, so the cache still subtracts the right amount when they come back.
BodyPages::BodyPages(BodyPages&& other) noexcept : data_(other.data_), size_(other.size_), lent_(other.lent_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.lent_ = 0;
}

BodyPages& BodyPages::operator=(BodyPages&& other) noexcept {
    if (this != &other) {
        // The current mapping is unmapped and uncounted before other's is taken over.
        unmap();
        data_ = other.data_;
        size_ = other.size_;
        lent_ = other.lent_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.lent_ = 0;
    }
    return *this;
}

void BodyPages::unmap() {
    if (data_) {
        ::munmap(data_, size_);
        uncountMapping(size_);
    }
    data_ = nullptr;
    size_ = 0;
    lent_ = 0;
}

// Rounds up to a multiple of kStep: 1 byte and 64 KiB both give 64 KiB, and 64 KiB + 1 gives 128
// KiB.
std::size_t FrameBodyCache::stepped(std::size_t size) { return (size + kStep - 1) / kStep * kStep; }

BodyPages FrameBodyCache::take(std::size_t size) {
    const std::size_t want = stepped(size);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The newest first: it is the likeliest to be resident still.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            // First fit from the newest: a larger kept mapping is handed over whole, not shrunk to
            // want.
            if (it->pages.size() < want) continue;
            BodyPages pages = std::move(it->pages);
            // std::next(it).base() is the forward iterator to the element it points at.
            kept_.erase(std::next(it).base());
            keptBytes_ -= pages.size();
            lentBytes_ += pages.size();
            // lent_ records the size as handed out, so give subtracts exactly that from lentBytes_
            // even if the holder resized the pages meanwhile.
            pages.lent_ = pages.size();
            return pages;
        }
    }
    // A fresh mapping is made outside the lock and is not counted as lent; its lent_ stays zero,
    // so give subtracts nothing for it.
    return BodyPages(want);
}

void FrameBodyCache::give(BodyPages pages) {
    // Empty pages, as from a failed mapping, have nothing to account.
    if (!pages.data()) return;
    std::vector<Kept> dropped;  // unmapped outside the lock, as pages is when not kept
    std::lock_guard<std::mutex> guard(mutex_);
    lentBytes_ -= pages.lent_;
    pages.lent_ = 0;
    // These would not fit beside what is lent even with every kept mapping dropped, so they are
    // not kept and are unmapped on return.
    if (lentBytes_ + pages.size() > bound_) return;
    // Evicts oldest first until these fit. With a bound of 512 KiB, 128 lent, 192+128 kept and 128
    // given: 576 > 512, so the 192 goes and 384 fits. The check above guarantees that emptying
    // kept_ is enough.
    while (keptBytes_ + lentBytes_ + pages.size() > bound_) {
        keptBytes_ -= kept_.front().pages.size();
        dropped.push_back(std::move(kept_.front()));
        kept_.erase(kept_.begin());
    }
    keptBytes_ += pages.size();
    // Appending at the back keeps kept_ oldest first, and the time stamp is what releaseIdle
    // compares.
    kept_.push_back(Kept{std::move(pages), monotonicMillis()});
}

void FrameBodyCache::releaseIdle(std::int64_t now) {
    std::vector<Kept> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    // Because kept_ is oldest first, the first mapping younger than the idle span ends the run
    // that has expired.
    auto fresh = std::find_if(kept_.begin(), kept_.end(),
                              [&](const Kept& kept) { return now - kept.since < kKeptFrameBodyIdleMs; });
    for (auto it = kept_.begin(); it != fresh; ++it) {
        keptBytes_ -= it->pages.size();
        // Moved into dropped so the munmap calls run when dropped is destroyed, after guard has
        // released the lock.
        dropped.push_back(std::move(*it));
    }
    kept_.erase(kept_.begin(), fresh);
}

void FrameBodyCache::releaseAll() {
    std::vector<Kept> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    // The swap empties kept_ under the lock and leaves the unmapping to dropped's destruction;
    // lentBytes_ stays, since lent pages are still out.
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
