/*
 * Hands out URB data buffers, each preceded by a UrbBufferHeader. A buffer comes either from
 * recycled heap areas or from a shared mapping of a device's usbfs node, and mappings are kept in
 * a process-wide pool for reuse. allocUrbBuffer first claims a free pooled mapping with the same
 * device and endpoint that is large enough, and otherwise maps a new one. It falls back to the
 * heap for requests below the minimum, for a missing engine or one with zero copy off, and when
 * mapping fails. A sweeper thread unmaps mappings left free across two sweeps, and sleeps while
 * the pool is empty.
 */
#include "usb/zero_copy.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "runtime/blocking_queue.h"
#include "runtime/recycled_records.h"
#include "runtime/thread.h"
#include "usb/device_engine.h"

namespace tavlink {
namespace {

// Holds every live mapping, whether in use or free; its lock is taken after the sweeper's mutex,
// never before.
BlockingQueue<UrbBufferHeader*>& pool() {
    static BlockingQueue<UrbBufferHeader*> instance;
    return instance;
}

struct Sweeper {
    std::mutex mutex;  // guards start and stop, the waits and mapped; taken before the pool's lock
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    // Whether the pool may hold mappings; with none the sweeper sleeps
    // until one is made instead of waking every second for nothing.
    bool mapped = false;
    Thread thread;
};

Sweeper& sweeper() {
    static Sweeper instance;
    return instance;
}

// Data begins right after the header; urbBufferHeader steps back the same way.
void* dataOf(UrbBufferHeader* header) { return header + 1; }

// From the recycled byte areas: with zero copy on, every reply too small for a
// mapping (every OUT transfer's) takes one of these.
void* heapBuffer(std::uint32_t length) {
    void* block = takeRecycledArea(sizeof(UrbBufferHeader) + length);
    // Value-initialised, so mapped is 0 and releaseUrbBuffer sends the area back to the recycled
    // areas.
    auto* header = new (block) UrbBufferHeader{};
    header->length = length;
    return dataOf(header);
}

// Sleeps until the pool may hold a mapping; false when asked to stop.
bool sleepUntilMapped(Sweeper& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    // allocUrbBuffer pushes before calling noteMapping, so a mapping added around this check
    // either keeps mapped set or sets it again afterwards.
    if (pool().size() == 0) state.mapped = false;
    state.wake.wait(lock, [&state] { return state.mapped || state.stop.load(std::memory_order_acquire); });
    return !state.stop.load(std::memory_order_acquire);
}

void noteMapping() {
    Sweeper& state = sweeper();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.mapped) return;
    state.mapped = true;
    state.wake.notify_all();
}

// Sleeps up to a second; false when asked to stop.
bool sleepUnlessStopped(Sweeper& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    // The predicate is true only on stop, so a full one-second timeout returns true here.
    return !state.wake.wait_for(lock, std::chrono::seconds(1),
                                [&state] { return state.stop.load(std::memory_order_acquire); });
}

}  // namespace

const UrbBufferHeader* urbBufferHeader(const void* data) { return static_cast<const UrbBufferHeader*>(data) - 1; }

bool matchFreeZeroCopyBuffer(const UrbBufferHeader* header, const ZeroCopyWanted& wanted) {
    return header->inUse == 0 && header->deviceAddress == wanted.deviceAddress &&
           header->endpoint == wanted.endpoint && header->length >= wanted.length;
}

void claimZeroCopyBuffer(UrbBufferHeader* header, UrbBufferHeader** out) {
    header->inUse = 1;
    header->sweepMark = 0;
    *out = header;
}

void* allocUrbBuffer(std::uint32_t deviceAddress, std::uint8_t endpoint, std::uint32_t length, std::int32_t minimum) {
    // A minimum of zero or less means no minimum.
    if (minimum > 0 && length < static_cast<std::uint32_t>(minimum)) return heapBuffer(length);
    EnginePin engine = pinEngine(deviceAddress);
    if (!engine || !engine->zeroCopyOk()) return heapBuffer(length);
    const ZeroCopyWanted wanted{deviceAddress, endpoint, length};
    UrbBufferHeader* claimed = nullptr;
    // Matched and claimed under the pool's lock, so two callers never claim one buffer. A longer
    // buffer may match, and it keeps its mapped length.
    pool().findApply([&wanted](UrbBufferHeader* header) { return matchFreeZeroCopyBuffer(header, wanted); },
                     [&claimed](UrbBufferHeader* header) { claimZeroCopyBuffer(header, &claimed); });
    if (claimed) return dataOf(claimed);
    UsbfsHandle usbfs = engine->usbfs();
    if (!usbfs) return heapBuffer(length);
    void* area = usbfs->mapMemory(sizeof(UrbBufferHeader) + length);
    if (area == MAP_FAILED || area == nullptr) {
        // EACCES turns zero copy off for this engine, so later calls go straight to the heap;
        // other errors try mapping again next time.
        if (errno == EACCES) engine->setZeroCopyOk(false);
        return heapBuffer(length);
    }
    // The new mapping is marked in use before it is pushed, so no other caller can match it.
    auto* header = new (area) UrbBufferHeader{};
    header->mapped = 1;
    header->deviceAddress = deviceAddress;
    header->endpoint = endpoint;
    header->length = length;
    header->inUse = 1;
    pool().push(header);
    noteMapping();
    return dataOf(header);
}

void releaseUrbBuffer(void* data) {
    if (!data) return;
    // The mapped flag decides the path; a heap area is given back with the same size it was taken
    // with.
    auto* header = static_cast<UrbBufferHeader*>(data) - 1;
    if (!header->mapped) {
        giveRecycledArea(header, sizeof(UrbBufferHeader) + header->length);
        return;
    }
    // A mapping is only marked free: it stays pooled for reuse, and the sweeper unmaps it later.
    pool().findApply([header](UrbBufferHeader* entry) { return entry == header; },
                     [](UrbBufferHeader* entry) { entry->inUse = 0; });
}

void zeroCopySweepOnce() {
    pool().withLock([](auto& items) {
        for (auto it = items.begin(); it != items.end();) {
            UrbBufferHeader* header = *it;
            // Two phases: the first sweep that finds a free mapping marks it, and the next unmaps
            // it if it is still marked. A claim clears the mark, so a mapping is unmapped only
            // after it stays unclaimed across two sweeps.
            if (header->inUse) {
                ++it;
            } else if (!header->sweepMark) {
                header->sweepMark = 1;
                ++it;
            } else {
                unmapUsbfsMemory(header, sizeof(UrbBufferHeader) + header->length);
                it = items.erase(it);
            }
        }
    });
}

void zeroCopySweeperThread() {
    Sweeper& state = sweeper();
    for (;;) {
        // Once any mapping exists, it sweeps about every two seconds (two one-second sleeps) until
        // stopped.
        if (!sleepUntilMapped(state) || !sleepUnlessStopped(state) || !sleepUnlessStopped(state)) return;
        zeroCopySweepOnce();
    }
}

int startZeroCopySweeper() {
    Sweeper& state = sweeper();
    // Already running: no second thread. stop is cleared so the sweeper can start again after a
    // stop.
    if (state.thread.joinable()) return 0;
    state.stop.store(false, std::memory_order_release);
    return state.thread.start("", [] { zeroCopySweeperThread(); });
}

void stopZeroCopySweeper() {
    Sweeper& state = sweeper();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        // Stored under the mutex, so a waiter cannot test the predicate and then sleep through the
        // notify.
        state.stop.store(true, std::memory_order_release);
        state.wake.notify_all();
    }
    state.thread.join();
}

void destroyZeroCopyPool() { pool().clear(); }

std::size_t zeroCopyPoolSize() { return pool().size(); }

}  // namespace tavlink
