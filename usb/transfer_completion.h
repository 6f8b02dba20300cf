#pragma once
// The state of a transfer while its URBs are in the kernel, and the workers
// that finish transfers whose device has gone.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/recycled_records.h"
#include "runtime/thread.h"
#include "usb/device_op.h"

namespace tavlink {

class DeviceEngine;

struct TransferContext {
    UserData userData;
    bool isOut = false;
    // Written by the reaper and by the op thread after a failed submission; the last write wins.
    std::atomic<std::int32_t> status{0};
    std::uint16_t connectionId = 0;
    std::int16_t errorCount = 0;  // wraps at 16 bits
    std::uint64_t actualLength = 0;
    std::uint8_t* inBuffer = nullptr;
    std::uint64_t inLength = 0;  // bytes of the IN data area
    std::int32_t startFrame = 0;
    std::uint8_t* isoResults = nullptr;
};

struct TransferCompletion : RecycledRecord<TransferCompletion> {
    // URBs still in the kernel, plus one while the op thread is still
    // submitting. Whoever brings it to zero completes the transfer, so a
    // transfer completes exactly once whatever order its URBs come back in.
    std::atomic<std::int64_t> outstanding{1};
    std::uint32_t kind = 0;  // the DeviceOp kind: decides how a reaped URB is accounted
    std::uint32_t deviceAddress = 0;
    std::uint64_t admittedBinding = 0;  // of its DeviceOp
    // Set when the server discarded its URBs because the device is leaving or
    // changing hands: the transfer is answered -19 whatever the kernel says.
    std::atomic<bool> discardedAsGone{false};
    TransferCallback callback;
    TransferContext context;
};

// Calls the callback once with the context's values, then frees the records.
void completeTransfer(std::unique_ptr<TransferCompletion> completion);
// Frees the records without calling the callback.
void freeOrphanCompletion(std::unique_ptr<TransferCompletion> completion);

// One per URB: the URB's usbfs user context.
struct UrbContext : RecycledRecord<UrbContext> {
    std::int32_t index = 0;
    std::uint64_t firstPacket = 0;  // isochronous
    std::uint64_t offset = 0;       // into the transfer's data
    bool isLast = false;
    TransferCompletion* completion = nullptr;  // shared by the transfer's URBs, counted
    std::uint32_t deviceAddress = 0;
    DeviceEngine* engine = nullptr;
    RecycledBytes controlStage;            // setup packet + data stage
    alignas(usbdevfs_urb) std::byte ownUrb[sizeof(usbdevfs_urb)]{};  // a URB without packets, zero-filled
    std::unique_ptr<std::byte[]> storage;  // an isochronous URB and its packet descriptors
    usbdevfs_urb* urb = nullptr;

    static std::unique_ptr<UrbContext> create(std::size_t isoPackets);
};

// The in-flight list's item.
struct InFlightUrb {
    usbdevfs_urb* urb = nullptr;
    UrbContext* context = nullptr;
    // Control URBs: the reaper discards one still in flight at this time.
    std::chrono::steady_clock::time_point discardAt{};
    bool timed = false;
};

// Process-wide fail worker: completes transfers whose device is gone with -19.
int startFailWorker();
void pushFailedCompletion(std::unique_ptr<TransferCompletion> completion);
void failPendingUrbsThread();

// Shutdown, after every device has been unmanaged: stops the fail worker
// (completions still queued are freed without their callbacks) and the
// zero-copy sweeper, and destroys the zero-copy pool.
void stopUrbWorkers();

}  // namespace tavlink
