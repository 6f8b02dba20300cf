/*
 * Applies the allocator settings only under glibc; on other C libraries both calls do nothing.
 */
#include "runtime/heap_memory.h"

#include <malloc.h>

#include "runtime/limits.h"

namespace tavlink {

// An M_MXFAST of 0 turns off glibc's fast bins, so small frees merge at once.
void limitHeapRetention() {
#if defined(__GLIBC__)
    ::mallopt(M_MXFAST, 0);
    ::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

// A pad of 0 keeps no spare memory at the top of the heap.
void giveBackFreeHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tavlink
