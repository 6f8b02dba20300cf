#include "runtime/recycled_records.h"

#include <array>
#include <bit>
#include <utility>

namespace tavlink {

RecordFreeList::~RecordFreeList() {
    while (head_) {
        Node* node = head_;
        head_ = node->next;
        if (sharedIdleBytes_) sharedIdleBytes_->fetch_sub(blockSize_, std::memory_order_relaxed);
        ::operator delete(node);
    }
}

void* RecordFreeList::take() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (Node* node = head_) {
            head_ = node->next;
            --idle_;
            if (sharedIdleBytes_) sharedIdleBytes_->fetch_sub(blockSize_, std::memory_order_relaxed);
            return node;
        }
    }
    return ::operator new(blockSize_);
}

void RecordFreeList::give(void* block) noexcept {
    if (!block) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const bool sharedRoom = !sharedIdleBytes_ ||
                                sharedIdleBytes_->load(std::memory_order_relaxed) + blockSize_ <= sharedIdleCap_;
        if (idle_ < keepIdle_ && sharedRoom) {
            if (sharedIdleBytes_) sharedIdleBytes_->fetch_add(blockSize_, std::memory_order_relaxed);
            head_ = ::new (block) Node{head_};
            ++idle_;
            return;
        }
    }
    ::operator delete(block);
}

std::size_t RecordFreeList::idle() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return idle_;
}

namespace {

constexpr std::size_t kSmallestClass = 64;
constexpr std::size_t kLargestClass = std::size_t{1} << 20;
constexpr int kStepsPerDoubling = 4;
constexpr int kClassCount = (std::countr_zero(kLargestClass) - std::countr_zero(kSmallestClass)) * kStepsPerDoubling + 1;
constexpr std::size_t kIdleBytes = std::size_t{1} << 20;
constexpr std::size_t kIdlePerClass = 64;
std::atomic<std::size_t> g_idleBytes{0};

constexpr std::size_t classSize(int index) {
    const int doubling = index / kStepsPerDoubling;
    const std::size_t base = kSmallestClass << doubling;
    return base + base / kStepsPerDoubling * static_cast<std::size_t>(index % kStepsPerDoubling);
}

int classOf(std::size_t size) {
    if (size <= kSmallestClass) return 0;
    const int doubling = std::bit_width((size - 1) / kSmallestClass) - 1;
    const std::size_t base = kSmallestClass << doubling;
    const auto step = static_cast<int>((size - base + base / kStepsPerDoubling - 1) / (base / kStepsPerDoubling));
    return doubling * kStepsPerDoubling + step;
}

template <std::size_t... Index>
std::array<RecordFreeList, kClassCount> makeByteClasses(std::index_sequence<Index...>) {
    return {{RecordFreeList(classSize(static_cast<int>(Index)), kIdlePerClass, g_idleBytes, kIdleBytes)...}};
}

RecordFreeList& byteClass(int index) {
    static Immortal<std::array<RecordFreeList, kClassCount>> lists(
        [] { return makeByteClasses(std::make_index_sequence<static_cast<std::size_t>(kClassCount)>()); });
    return lists.get()[static_cast<std::size_t>(index)];
}

}  // namespace

void* takeRecycledArea(std::size_t size) {
    return size > kLargestClass ? ::operator new(size) : byteClass(classOf(size)).take();
}

void giveRecycledArea(void* area, std::size_t size) noexcept {
    if (size > kLargestClass) {
        ::operator delete(area);
    } else {
        byteClass(classOf(size)).give(area);
    }
}

RecycledBytes::RecycledBytes(std::size_t size) : size_(size) {
    if (size > kLargestClass) {
        data_ = static_cast<std::uint8_t*>(::operator new(size));
        return;
    }
    list_ = &byteClass(classOf(size));
    data_ = static_cast<std::uint8_t*>(list_->take());
}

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
        list_->give(data_);
    } else {
        ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = 0;
    list_ = nullptr;
}

}  // namespace tavlink
