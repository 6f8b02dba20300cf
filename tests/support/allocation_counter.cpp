/*
 * Replaces every global operator new and delete form so that each allocation passes through one
 * counting allocator backed by malloc, aligned_alloc and free. An AllocationCount object zeroes
 * the shared counter and turns counting on for its lifetime, and allocations() reads the running
 * total from any thread. A thread is left out while its t_uncountedScopes is above zero. Counting
 * is process-wide, so two AllocationCount objects alive at once share one counter, and the first
 * one destroyed stops counting for both.
 */
#include "tests/support/allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tavlink::test {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

// The request is counted before it is tried, so a failed allocation still counts. A zero size
// becomes one byte, so malloc is never asked for zero bytes. Above max_align_t the size is rounded
// up to a multiple of the alignment for aligned_alloc: 100 bytes at alignment 64 becomes (100 +
// 63) / 64 * 64 = 128. The plain forms pass alignment 0 and always take malloc.
void* allocate(std::size_t size, std::size_t alignment) {
    if (g_counting.load(std::memory_order_relaxed) && t_uncountedScopes == 0) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (size == 0) size = 1;
    void* block = alignment > alignof(std::max_align_t)
                      ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                      : std::malloc(size);
    return block;
}

}  // namespace

AllocationCount::AllocationCount() {
    // The counter is zeroed before the flag goes on, so no allocation made before this object
    // existed is reported.
    g_allocations.store(0, std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_seq_cst);
}

AllocationCount::~AllocationCount() { g_counting.store(false, std::memory_order_seq_cst); }

std::uint64_t AllocationCount::allocations() const { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace tavlink::test

using tavlink::test::allocate;

void* operator new(std::size_t size) {
    // A null block becomes std::bad_alloc here, as throwing new requires; the nothrow forms pass
    // the null through.
    if (void* block = allocate(size, 0)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* block = allocate(size, static_cast<std::size_t>(alignment))) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
// Every delete form goes to free, which releases blocks from both malloc and aligned_alloc, so the
// size and alignment arguments are not used.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
