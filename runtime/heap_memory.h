#pragma once
// How the C library's allocator keeps the memory the daemon frees. By
// default it keeps small freed blocks apart, never merged, in one of up to
// eight arenas per CPU; after a flood of small queued messages that is
// hundreds of megabytes resident that the process no longer uses, and that
// trimming does not reach. Set once at start-up, before threads start.
#include <cstddef>

namespace tavlink {

// Freed blocks merge with their neighbours at once, so a heap shrinks as a
// queue drains; at most kHeapArenas arenas.
void limitHeapRetention();

// Hands the free pages of every arena back to the system.
void giveBackFreeHeap();

}  // namespace tavlink
