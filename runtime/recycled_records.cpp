/*
 * Recycles fixed-size memory blocks instead of returning them to the heap. Each RecordFreeList
 * keeps a mutex-guarded shared chain of idle blocks. When it has a thread batch and one of the 48
 * global slots, it also keeps a small per-thread chain in thread_local storage, refilled from and
 * spilled to the shared chain a batch at a time. Idle blocks count against a per-list cap and,
 * optionally, a byte cap shared by several lists, and a block that finds no counted room is freed.
 * On top of this, 57 size classes from 64 bytes to 1 MiB serve raw areas and RecycledBytes,
 * evicting other classes' shared blocks when the common 2 MiB cap is full.
 */
#include "runtime/recycled_records.h"

#include <sanitizer/asan_interface.h>

#include <array>
#include <bit>
#include <utility>

namespace tavlink {
namespace {

// Under ASan a block that waits idle (but for the link to the next one, which
// the leak check must see), and the slack of a byte area beyond the size asked
// for, stay poisoned: recycling hides no use after free and no overrun from
// it. Elsewhere these are nothing.
void poison(void* at, std::size_t size) { ASAN_POISON_MEMORY_REGION(at, size); }
void unpoison(void* at, std::size_t size) { ASAN_UNPOISON_MEMORY_REGION(at, size); }

// The list of each place in every thread's shares.
std::mutex g_slotsMutex;
std::array<RecordFreeList*, 48> g_slotLists{};  // under g_slotsMutex

}  // namespace

// Claims the first free slot for list.
int RecordFreeList::takeSlot(RecordFreeList* list) {
    static_assert(std::tuple_size_v<decltype(g_slotLists)> == kThreadSlots);
    std::lock_guard<std::mutex> guard(g_slotsMutex);
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        RecordFreeList*& owner = g_slotLists[static_cast<std::size_t>(slot)];
        if (!owner) {
            owner = list;
            return slot;
        }
    }
    return -1;  // more lists than places: the rest only share
}

void RecordFreeList::giveSlot(int slot) {
    std::lock_guard<std::mutex> guard(g_slotsMutex);
    g_slotLists[static_cast<std::size_t>(slot)] = nullptr;
}

RecordFreeList* RecordFreeList::slotList(int slot) {
    std::lock_guard<std::mutex> guard(g_slotsMutex);
    return g_slotLists[static_cast<std::size_t>(slot)];
}

// A thread_local whose destructor hands each slot's share back to its list when the thread exits.
class RecordFreeList::ThreadEnd {
public:
    ~ThreadEnd();
    void arm() {}  // its first use in a thread has its end run when the thread ends
};

thread_local RecordFreeList::ThreadShare RecordFreeList::threadShares_[kThreadSlots];
thread_local RecordFreeList::ThreadEnd RecordFreeList::threadEnd_;
thread_local bool RecordFreeList::threadSharesInUse_ = false;
thread_local bool RecordFreeList::threadSharesEnded_ = false;

// Marking the shares ended first makes any later threadShare call during the rest of this thread's
// teardown fall back to the shared chain.
RecordFreeList::ThreadEnd::~ThreadEnd() {
    threadSharesInUse_ = false;
    threadSharesEnded_ = true;
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        ThreadShare& share = threadShares_[static_cast<std::size_t>(slot)];
        // Only slots in which this thread still counts blocks are handed back. Each slot's list is
        // looked up under the slot mutex.
        if (share.counted != 0) slotList(slot)->handBack(share);
    }
}

// A list with threadBatch 0 takes no slot and uses only the shared chain.
RecordFreeList::RecordFreeList(std::size_t blockSize, std::size_t keepIdle, std::size_t threadBatch)
    : blockSize_(blockSize), keepIdle_(keepIdle), batch_(threadBatch), slot_(threadBatch ? takeSlot(this) : -1) {}

RecordFreeList::RecordFreeList(std::size_t blockSize, std::size_t keepIdle, std::atomic<std::size_t>& sharedIdleBytes,
                               std::size_t sharedIdleCap, std::size_t threadBatch)
    : blockSize_(blockSize),
      keepIdle_(keepIdle),
      sharedIdleBytes_(&sharedIdleBytes),
      sharedIdleCap_(sharedIdleCap),
      batch_(threadBatch),
      slot_(threadBatch ? takeSlot(this) : -1) {}

// Only the destroying thread's share is handed back. Then every shared block is unpoisoned,
// uncounted and freed, and the slot is released.
RecordFreeList::~RecordFreeList() {
    if (ThreadShare* share = threadShare()) handBack(*share);
    while (head_) {
        Node* node = head_;
        unpoison(node, blockSize_);
        head_ = node->next;
        uncount(1);
        ::operator delete(node);
    }
    if (slot_ >= 0) giveSlot(slot_);
}

// The first call in a thread arms threadEnd_ so its destructor runs at thread exit. Once that
// destructor has run, this returns null.
RecordFreeList::ThreadShare* RecordFreeList::threadShare() {
    if (slot_ < 0) return nullptr;
    if (!threadSharesInUse_) {
        if (threadSharesEnded_) return nullptr;
        threadEnd_.arm();
        threadSharesInUse_ = true;
    }
    return &threadShares_[static_cast<std::size_t>(slot_)];
}

// All the thread keeps goes to the shared part, and what it counted ahead is given up.
void RecordFreeList::handBack(ThreadShare& share) {
    // With kept 3 and counted 7, the four places reserved ahead are uncounted, then the three
    // blocks move to the shared chain still counted, leaving both at 0.
    uncount(share.counted - share.kept);
    share.counted = share.kept;
    spill(share, share.kept);
}

// Reserves up to wanted idle places, first in idle_ (never above keepIdle_), then under the shared
// byte cap, and returns to idle_ what the bytes refuse. With keepIdle_ 64, idle_ 62 and wanted 4,
// two places are reserved; if the byte cap has room for one more block, 1 is returned. Each CAS
// loop retries with the freshly read value when another thread moved the count.
std::size_t RecordFreeList::count(std::size_t wanted) {
    std::size_t now = idle_.load(std::memory_order_relaxed);
    std::size_t blocks = 0;
    do {
        blocks = std::min(wanted, keepIdle_ - std::min(now, keepIdle_));
        if (blocks == 0) return 0;
    } while (!idle_.compare_exchange_weak(now, now + blocks, std::memory_order_relaxed));
    if (!sharedIdleBytes_) return blocks;
    std::size_t bytes = sharedIdleBytes_->load(std::memory_order_relaxed);
    std::size_t fit = 0;
    do {
        fit = std::min(blocks, (sharedIdleCap_ - std::min(bytes, sharedIdleCap_)) / blockSize_);
        if (fit == 0) break;
    } while (!sharedIdleBytes_->compare_exchange_weak(bytes, bytes + fit * blockSize_, std::memory_order_relaxed));
    if (fit < blocks) idle_.fetch_sub(blocks - fit, std::memory_order_relaxed);
    return fit;
}

// Releases places reserved by count, in both counters.
void RecordFreeList::uncount(std::size_t blocks) {
    if (blocks == 0) return;
    idle_.fetch_sub(blocks, std::memory_order_relaxed);
    if (sharedIdleBytes_) sharedIdleBytes_->fetch_sub(blocks * blockSize_, std::memory_order_relaxed);
}

// Up to a batch from the shared part; false when it had none.
bool RecordFreeList::refill(ThreadShare& share) {
    // A relaxed read of shared_ skips the mutex when the chain looks empty; a stale value costs
    // only a lock or a heap allocation.
    if (shared_.load(std::memory_order_relaxed) == 0) return false;
    std::uint32_t moved = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        while (head_ && moved < batch_) {
            Node* node = head_;
            head_ = node->next;
            node->next = share.head;
            share.head = node;
            ++moved;
        }
        shared_.fetch_sub(moved, std::memory_order_relaxed);
    }
    // The moved blocks were already counted while shared, so kept and counted rise together.
    share.kept += moved;
    share.counted += moved;
    return moved != 0;
}

// Moves that many of the thread's blocks, counted as they are, to the shared part.
void RecordFreeList::spill(ThreadShare& share, std::size_t blocks) {
    // Requires blocks to be at most share.kept. The first blocks nodes are cut off by walking to
    // the last of them, then linked ahead of the shared chain under the mutex. Their counts now
    // belong to the shared part, so counted falls along with kept.
    if (blocks == 0) return;
    Node* first = share.head;
    Node* last = first;
    for (std::size_t i = 1; i < blocks; ++i) last = last->next;
    share.head = last->next;
    share.kept -= static_cast<std::uint32_t>(blocks);
    share.counted -= static_cast<std::uint32_t>(blocks);
    std::lock_guard<std::mutex> guard(mutex_);
    last->next = head_;
    head_ = first;
    shared_.fetch_add(blocks, std::memory_order_relaxed);
}

// Pops a shared block and gives up its counted place, or allocates a new block when the chain is
// empty.
void* RecordFreeList::takeShared() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (Node* node = head_) {
            head_ = node->next;
            shared_.fetch_sub(1, std::memory_order_relaxed);
            uncount(1);
            unpoison(node, blockSize_);
            return node;
        }
    }
    return ::operator new(blockSize_);
}

void RecordFreeList::giveShared(void* block) {
    // No place is left under either cap, so the block goes back to the heap.
    if (count(1) == 0) {
        ::operator delete(block);
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // The Node is built inside the block itself, and everything but its link stays poisoned while
    // it waits.
    head_ = ::new (block) Node{head_};
    shared_.fetch_add(1, std::memory_order_relaxed);
    poison(head_ + 1, blockSize_ - sizeof(Node));
}

// Detaches up to blocks nodes under the mutex, frees them after unlocking, and returns how many
// were freed.
std::size_t RecordFreeList::releaseShared(std::size_t blocks) noexcept {
    Node* released = nullptr;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        while (head_ && count < blocks) {
            Node* node = head_;
            head_ = node->next;
            node->next = released;
            released = node;
            ++count;
        }
        shared_.fetch_sub(count, std::memory_order_relaxed);
    }
    uncount(count);
    while (released) {
        Node* node = released;
        released = node->next;
        unpoison(node, blockSize_);
        ::operator delete(node);
    }
    return count;
}

// Serves from the thread chain, then from a batch taken off the shared chain, then from the heap.
// Places counted more than a batch ahead are given up: with batch 4, counted 8 and kept 3 after
// the pop, all 5 spare places are uncounted.
void* RecordFreeList::take() {
    ThreadShare* share = threadShare();
    if (!share) return takeShared();
    if (share->kept == 0 && !refill(*share)) return ::operator new(blockSize_);
    Node* node = share->head;
    share->head = node->next;
    --share->kept;
    if (share->counted - share->kept > batch_) {
        uncount(share->counted - share->kept);
        share->counted = share->kept;
    }
    unpoison(node, blockSize_);
    return node;
}

void RecordFreeList::give(void* block) noexcept {
    if (!block) return;
    // The whole block is unpoisoned first, so the Node can be written whatever was poisoned in it
    // earlier.
    unpoison(block, blockSize_);
    ThreadShare* share = threadShare();
    if (!share) {
        giveShared(block);
        return;
    }
    // Every kept block already has a counted place, so reserve up to a batch more, or free the
    // block when none is granted.
    if (share->kept == share->counted) {
        const std::size_t more = count(batch_);
        if (more == 0) {
            ::operator delete(block);
            return;
        }
        share->counted += static_cast<std::uint32_t>(more);
    }
    // A full thread chain first moves a whole batch to the shared chain, so a thread keeps at most
    // batch blocks. With batch 4, kept 4 and counted 4: count grants 4 and counted becomes 8, the
    // spill leaves kept 0 and counted 4, and this block makes kept 1.
    if (share->kept == batch_) spill(*share, batch_);
    share->head = ::new (block) Node{share->head};
    ++share->kept;
    poison(share->head + 1, blockSize_ - sizeof(Node));
}

// Returns 0 when the list has no slot or this thread has not used its shares.
std::size_t RecordFreeList::keptByThisThread() const {
    return slot_ >= 0 && threadSharesInUse_ ? threadShares_[static_cast<std::size_t>(slot_)].kept : 0;
}

namespace {

constexpr std::size_t kSmallestClass = 64;
constexpr std::size_t kLargestClass = std::size_t{1} << 20;
constexpr int kStepsPerDoubling = 4;
// With 64 bytes to 1 MiB and four steps per doubling, this is 14 * 4 + 1 = 57 classes.
constexpr int kClassCount = (std::countr_zero(kLargestClass) - std::countr_zero(kSmallestClass)) * kStepsPerDoubling + 1;
// Room for the replies of four 256 KiB bulk transfers in flight, freed
// before the client asks again, beside the small areas: a streaming client
// then takes its next reply's area from here, not from the heap.
constexpr std::size_t kIdleBytes = std::size_t{2} << 20;
constexpr std::size_t kIdlePerClass = 64;
// Classes up to 4 KiB are also kept by threads, a batch being 4 areas or 4 KiB.
constexpr std::size_t kThreadBatchBytes = 4096;
constexpr std::size_t kThreadBatchAreas = 4;
std::atomic<std::size_t> g_idleBytes{0};

// Class i is base 64 << (i / 4) plus a quarter of base for each step of i % 4. Classes 0 to 5 are
// 64, 80, 96, 112, 128 and 160 bytes, and class 56 is 1 MiB.
constexpr std::size_t classSize(int index) {
    const int doubling = index / kStepsPerDoubling;
    const std::size_t base = kSmallestClass << doubling;
    return base + base / kStepsPerDoubling * static_cast<std::size_t>(index % kStepsPerDoubling);
}

// Finds the smallest class that holds size. The base is the largest 64 << d not above size - 1,
// and the step is the quarters above base, rounded up. 100 gives base 64 and step (36 + 15) / 16 =
// 3, so class 3 of 112 bytes; 129 gives base 128 and step 1, so class 5 of 160 bytes. Sizes up to
// 64, 0 included, are class 0.
int classOf(std::size_t size) {
    if (size <= kSmallestClass) return 0;
    const int doubling = std::bit_width((size - 1) / kSmallestClass) - 1;
    const std::size_t base = kSmallestClass << doubling;
    const auto step = static_cast<int>((size - base + base / kStepsPerDoubling - 1) / (base / kStepsPerDoubling));
    return doubling * kStepsPerDoubling + step;
}

// 1 KiB areas get a batch of 4, 1280-byte areas 3, and 4 KiB areas 1. Larger classes get 0 and so
// no thread share or slot, which leaves 25 classes taking slots.
constexpr std::size_t threadBatch(std::size_t areaSize) {
    return std::min(kThreadBatchAreas, kThreadBatchBytes / areaSize);
}

// Builds every class list in place from an index pack. Each gets its class size, 64 idle blocks,
// the 2 MiB byte cap counted in g_idleBytes and its thread batch.
template <std::size_t... Index>
std::array<RecordFreeList, kClassCount> makeByteClasses(std::index_sequence<Index...>) {
    return {{RecordFreeList(classSize(static_cast<int>(Index)), kIdlePerClass, g_idleBytes, kIdleBytes,
                            threadBatch(classSize(static_cast<int>(Index))))...}};
}

// The array is built on first use; index must come from classOf or be below kClassCount.
RecordFreeList& byteClass(int index) {
    static Immortal<std::array<RecordFreeList, kClassCount>> lists(
        [] { return makeByteClasses(std::make_index_sequence<static_cast<std::size_t>(kClassCount)>()); });
    return lists.get()[static_cast<std::size_t>(index)];
}

// Frees idle areas of the other classes, those holding most bytes first,
// until an area of the class fits beside what waits idle.
void makeRoomFor(int index) noexcept {
    const std::size_t need = byteClass(index).blockSize();
    for (;;) {
        const std::size_t idle = g_idleBytes.load(std::memory_order_relaxed);
        if (idle + need <= kIdleBytes) return;
        int fullest = -1;
        std::size_t most = 0;
        for (int i = 0; i < kClassCount; ++i) {
            // Only shared blocks are weighed here, because releaseShared cannot reach blocks kept
            // by threads.
            const std::size_t held = byteClass(i).shared() * byteClass(i).blockSize();
            if (i != index && held > most) {
                most = held;
                fullest = i;
            }
        }
        if (fullest < 0) return;
        RecordFreeList& other = byteClass(fullest);
        // Frees enough whole blocks of the fullest class to cover the excess, rounded up: 3096
        // bytes over with 1 KiB blocks frees 4. The loop ends when no other class holds shared
        // blocks or nothing could be freed.
        const std::size_t over = idle + need - kIdleBytes;
        if (other.releaseShared((over + other.blockSize() - 1) / other.blockSize()) == 0) return;
    }
}

// Room is made before give, so the returning area is kept rather than freed because the byte cap
// is full.
void giveToClass(int index, void* area) noexcept {
    makeRoomFor(index);
    byteClass(index).give(area);
}

}  // namespace

// Sizes over 1 MiB bypass the classes. An area must be given back with the size it was taken with,
// so classOf finds the same class.
void* takeRecycledArea(std::size_t size) {
    return size > kLargestClass ? ::operator new(size) : byteClass(classOf(size)).take();
}

void giveRecycledArea(void* area, std::size_t size) noexcept {
    if (size > kLargestClass) {
        ::operator delete(area);
    } else {
        giveToClass(classOf(size), area);
    }
}

std::size_t recycledIdleBytes() { return g_idleBytes.load(std::memory_order_relaxed); }

// The slack between size and the class's block size stays poisoned: size 100 takes a 112-byte
// block with 12 bytes poisoned. Sizes over 1 MiB come from the heap and leave list_ null.
RecycledBytes::RecycledBytes(std::size_t size) : size_(size) {
    if (size > kLargestClass) {
        data_ = static_cast<std::uint8_t*>(::operator new(size));
        return;
    }
    list_ = &byteClass(classOf(size));
    data_ = static_cast<std::uint8_t*>(list_->take());
    poison(data_ + size, list_->blockSize() - size);
}

// The source is left empty, so its reset does nothing.
RecycledBytes::RecycledBytes(RecycledBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      list_(std::exchange(other.list_, nullptr)) {}

RecycledBytes& RecycledBytes::operator=(RecycledBytes&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
}

void RecycledBytes::reset() {
    if (!data_) return;
    if (list_) {
        // size_ still maps to the class that list_ came from.
        giveToClass(classOf(size_), data_);
    } else {
        ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = 0;
    list_ = nullptr;
}

}  // namespace tavlink
