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

// While one lives, the calling thread's allocations are not counted.
class UncountedThread {
public:
    UncountedThread();
    ~UncountedThread();
    UncountedThread(const UncountedThread&) = delete;
    UncountedThread& operator=(const UncountedThread&) = delete;
};

}  // namespace tavlink::test
