#pragma once
// Counts the heap allocations a test binary makes through operator new while
// counting is on, except those of threads that excluded themselves (the test's
// own client, whose buffers are not the daemon's).
#include <cstdint>

namespace tavlink::test {

class AllocationCount {
public:
    AllocationCount();   // starts counting from zero
    ~AllocationCount();  // stops counting
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    std::uint64_t allocations() const;
};

// How many UncountedThread scopes the calling thread is in. Kept here, so
// that code which only marks itself uncounted (the simulated device) needs
// nothing else of the counter, and its binaries keep the usual operator new.
inline thread_local int t_uncountedScopes = 0;

// While one lives, the calling thread's allocations are not counted.
class UncountedThread {
public:
    UncountedThread() { ++t_uncountedScopes; }
    ~UncountedThread() { --t_uncountedScopes; }
    UncountedThread(const UncountedThread&) = delete;
    UncountedThread& operator=(const UncountedThread&) = delete;
};

}  // namespace tavlink::test
