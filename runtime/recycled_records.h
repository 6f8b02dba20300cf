#pragma once
// Records and byte areas that are needed again and again (those of a USB
// transfer and its reply, say): freed ones wait on short free lists for the
// next use instead of going back to the heap, so a steady stream of the same
// work allocates nothing. What waits idle is capped: 256 records a list, 2 MiB
// over all byte areas, counting what threads keep of their own; what is in use
// is bounded by whoever holds it. Every thread also has 768 bytes of
// bookkeeping for what it keeps.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace tavlink {

// Blocks of one size. take() and give() are safe from any thread. A list
// made with a thread batch also lets each thread keep a few blocks of its own
// (at most one batch), moved to and from the shared part a batch at a time:
// a thread that takes again what it gave, or one that hands blocks to another
// in steady turns, then seldom touches what other threads touch. The caps
// count every idle block wherever it waits, and what a thread has counted
// ahead for blocks still to come (at most one batch); when a thread ends its
// blocks go to the shared part.
class RecordFreeList {
public:
    RecordFreeList(std::size_t blockSize, std::size_t keepIdle, std::size_t threadBatch = 0);
    // Also keeps no more idle than the shared count allows, over all lists that share it.
    RecordFreeList(std::size_t blockSize, std::size_t keepIdle, std::atomic<std::size_t>& sharedIdleBytes,
                   std::size_t sharedIdleCap, std::size_t threadBatch = 0);
    RecordFreeList(const RecordFreeList&) = delete;
    RecordFreeList& operator=(const RecordFreeList&) = delete;

    // Frees what it holds idle. With a thread batch, every other thread that
    // used the list has ended before.
    ~RecordFreeList();

    std::size_t blockSize() const { return blockSize_; }
    // A block of blockSize() bytes; throws std::bad_alloc as operator new does.
    void* take();
    void give(void* block) noexcept;
    // What the caps count: blocks on the shared part and kept by threads, and
    // what threads have counted ahead.
    std::size_t idle() const { return idle_.load(std::memory_order_relaxed); }
    std::size_t keptByThisThread() const;
    // Blocks on the shared part, which releaseShared may free.
    std::size_t shared() const { return shared_.load(std::memory_order_relaxed); }
    // Frees up to that many blocks of the shared part; how many.
    std::size_t releaseShared(std::size_t blocks) noexcept;

private:
    struct Node {
        Node* next;
    };
    // A thread's own blocks of one list.
    struct ThreadShare {
        Node* head = nullptr;
        std::uint32_t kept = 0;
        std::uint32_t counted = 0;  // kept plus what is counted ahead
    };
    // Lists with a thread batch; more only share.
    static constexpr int kThreadSlots = 48;
    // The calling thread's shares of every list, in the thread's own storage.
    static thread_local ThreadShare threadShares_[kThreadSlots];
    // Hands them back when the thread ends; armed at the thread's first use of one.
    class ThreadEnd;
    static thread_local ThreadEnd threadEnd_;
    static thread_local bool threadSharesInUse_;
    // Set once they are handed back: what the thread's last destructors give
    // goes to the shared parts.
    static thread_local bool threadSharesEnded_;

    static int takeSlot(RecordFreeList* list);
    static void giveSlot(int slot);
    static RecordFreeList* slotList(int slot);
    ThreadShare* threadShare();
    void handBack(ThreadShare& share);
    std::size_t count(std::size_t wanted);  // how many of them the caps took
    void uncount(std::size_t blocks);
    bool refill(ThreadShare& share);
    void spill(ThreadShare& share, std::size_t blocks);
    void* takeShared();
    void giveShared(void* block);

    const std::size_t blockSize_;
    const std::size_t keepIdle_;
    std::atomic<std::size_t>* const sharedIdleBytes_ = nullptr;
    const std::size_t sharedIdleCap_ = 0;
    const std::size_t batch_;
    const int slot_;  // among a thread's shares; none: -1
    // What threads write lies apart from what every take and give reads, and
    // the count apart from the shared part.
    alignas(64) std::mutex mutex_;
    Node* head_ = nullptr;  // under mutex_
    // Blocks on head_: changed under mutex_, read without it to pass an empty list by.
    std::atomic<std::size_t> shared_{0};
    alignas(64) std::atomic<std::size_t> idle_{0};
};

// A process-wide object that is never destroyed, so that a thread still at
// work while the process exits (giving a record back, say) finds it intact.
template <typename T>
class Immortal {
public:
    // make() returns the object, which is built in place.
    template <typename Make>
    explicit Immortal(Make make) {
        ::new (static_cast<void*>(storage_)) T(make());
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) std::byte storage_[sizeof(T)];
};

// The free list of blocks of that size and alignment (one per pair, for the process).
template <std::size_t Size, std::size_t Align>
RecordFreeList& recordFreeList() {
    static_assert(Align <= alignof(std::max_align_t), "over-aligned records are not recycled");
    constexpr std::size_t kKeepIdle = 256;
    constexpr std::size_t kThreadBatch = 4;
    static Immortal<RecordFreeList> list(
        [] { return RecordFreeList(std::max(Size, sizeof(void*)), kKeepIdle, kThreadBatch); });
    return list.get();
}

// A record type whose instances come from its free list: derive from
// RecycledRecord<T>. A larger derived type falls back to the heap.
template <typename T>
struct RecycledRecord {
    static void* operator new(std::size_t size) {
        RecordFreeList& list = recordFreeList<sizeof(T), alignof(T)>();
        return size <= list.blockSize() ? list.take() : ::operator new(size);
    }
    static void operator delete(void* block, std::size_t size) {
        RecordFreeList& list = recordFreeList<sizeof(T), alignof(T)>();
        if (size <= list.blockSize()) {
            list.give(block);
        } else {
            ::operator delete(block);
        }
    }
};

// Areas of the byte classes below by size, for allocators; above the
// largest class, the heap.
void* takeRecycledArea(std::size_t size);
void giveRecycledArea(void* area, std::size_t size) noexcept;
// What the byte areas' classes hold idle now, in bytes.
std::size_t recycledIdleBytes();

// An allocator (std::allocate_shared, node-based containers, a queue's
// deque) whose blocks come back to free lists: one record at a time from the
// free list of the type it is rebound to, more from the byte classes.
template <typename T>
struct RecordAllocator {
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned records are not recycled");
    using value_type = T;
    RecordAllocator() = default;
    template <typename U>
    RecordAllocator(const RecordAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n == 1) return static_cast<T*>(recordFreeList<sizeof(T), alignof(T)>().take());
        return static_cast<T*>(takeRecycledArea(n * sizeof(T)));
    }
    void deallocate(T* record, std::size_t n) noexcept {
        if (n == 1) {
            recordFreeList<sizeof(T), alignof(T)>().give(record);
        } else {
            giveRecycledArea(record, n * sizeof(T));
        }
    }
    template <typename U>
    bool operator==(const RecordAllocator<U>&) const noexcept {
        return true;
    }
};

// A byte area of at least the size asked for, from the free list of its size
// class (quarter steps between powers of two, 64 bytes to 1 MiB), or the heap
// above that. At most 2 MiB of these areas waits idle, over all classes; an
// area given back when that is full makes room by freeing idle areas of the
// other classes, so the sizes in use now keep theirs rather than the sizes of
// some earlier work. Movable; gives the area back when destroyed.
class RecycledBytes {
public:
    RecycledBytes() = default;
    explicit RecycledBytes(std::size_t size);
    ~RecycledBytes() { reset(); }
    RecycledBytes(RecycledBytes&& other) noexcept;
    RecycledBytes& operator=(RecycledBytes&& other) noexcept;
    RecycledBytes(const RecycledBytes&) = delete;
    RecycledBytes& operator=(const RecycledBytes&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // What it really takes: the whole area of its size class.
    std::size_t held() const { return list_ ? list_->blockSize() : size_; }
    explicit operator bool() const { return data_ != nullptr; }
    void reset();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    RecordFreeList* list_ = nullptr;  // none: from the heap
};

}  // namespace tavlink
