#pragma once
// Transfer buffers: a zero-copy mapping of the device's usbfs memory when zero
// copy is on and the device supports it, else a heap block. Either way a
// header in front of the data says which, so releaseUrbBuffer gives it back
// correctly. Mappings are kept in one pool, reused per device and endpoint,
// and unmapped by the sweeper after two idle sweeps.
#include <cstddef>
#include <cstdint>

namespace tavlink {

struct UrbBufferHeader {
    std::uint8_t mapped = 0;
    std::uint8_t endpoint = 0;    // mapped buffers only
    std::uint8_t inUse = 0;       // mapped buffers only; under the pool lock
    std::uint8_t sweepMark = 0;   // mapped buffers only; under the pool lock
    std::uint32_t deviceAddress = 0;  // mapped buffers only
    std::uint64_t length = 0;     // usable data bytes
};
static_assert(sizeof(UrbBufferHeader) == 16, "keeps the data 16-byte aligned");

// length writable bytes; never fails for want of a mapping (falls back to the
// heap). minimum <= 0 lets any length be mapped.
void* allocUrbBuffer(std::uint32_t deviceAddress, std::uint8_t endpoint, std::uint32_t length, std::int32_t minimum);
// Gives a buffer from allocUrbBuffer back; a mapping is never passed to the heap.
void releaseUrbBuffer(void* data);
const UrbBufferHeader* urbBufferHeader(const void* data);

struct ZeroCopyWanted {
    std::uint32_t deviceAddress;
    std::uint8_t endpoint;
    std::uint64_t length;
};
bool matchFreeZeroCopyBuffer(const UrbBufferHeader* header, const ZeroCopyWanted& wanted);
void claimZeroCopyBuffer(UrbBufferHeader* header, UrbBufferHeader** out);

// The sweeper: every 2 s marks idle mappings and unmaps those already marked.
int startZeroCopySweeper();
void stopZeroCopySweeper();
void zeroCopySweeperThread();
// One pass of the sweeper (tests drive it directly).
void zeroCopySweepOnce();
// Forgets every mapping without unmapping it (shutdown).
void destroyZeroCopyPool();
std::size_t zeroCopyPoolSize();

}  // namespace tavlink
