/*
 * Delivers USB transfer results to their callbacks and fails transfers whose device is gone. A
 * single process-wide worker thread drains a queue of completions, marks each with status -19 and
 * zero length, and then completes it. stopUrbWorkers stops that worker, frees what remains queued
 * without callbacks, and shuts down the control deadline timer and the zero-copy sweeper and pool.
 * UrbContext::create sizes the kernel URB for isochronous packets.
 */
#include "usb/transfer_completion.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/blocking_queue.h"
#include "usb/control_deadlines.h"
#include "usb/zero_copy.h"

namespace tavlink {

std::uint64_t transferInLength(const DeviceOp& op);
std::uint8_t* transferInBuffer(const DeviceOp& op);

namespace {

// Process-wide state: the mutex makes starting and stopping the thread exclusive, and the queue
// carries completions still to be failed.
struct FailWorker {
    std::mutex mutex;  // guards thread start and stop
    BlockingQueue<std::unique_ptr<TransferCompletion>> queue;
    Thread thread;
};

FailWorker& failWorker() {
    static FailWorker worker;
    return worker;
}

}  // namespace

// Without iso packets, the URB lives in the context's ownUrb. With 8 packets, the buffer holds
// sizeof(usbdevfs_urb) plus 8 packet descriptors, since the kernel expects the descriptors right
// after the URB.
std::unique_ptr<UrbContext> UrbContext::create(std::size_t isoPackets) {
    auto context = std::make_unique<UrbContext>();
    if (isoPackets == 0) {
        context->urb = reinterpret_cast<usbdevfs_urb*>(context->ownUrb);
        return context;
    }
    const std::size_t bytes = sizeof(usbdevfs_urb) + isoPackets * sizeof(usbdevfs_iso_packet_desc);
    context->storage = std::make_unique<std::byte[]>(bytes);  // zero-filled
    context->urb = reinterpret_cast<usbdevfs_urb*>(context->storage.get());
    return context;
}

// When discardedAsGone is set, the result is replaced with -19, zero length and a zeroed IN
// buffer. The length is clamped to 32 bits for the callback, and userData is moved into it.
void completeTransfer(std::unique_ptr<TransferCompletion> completion) {
    TransferContext& context = completion->context;
    if (completion->discardedAsGone.load(std::memory_order_acquire)) {
        context.status.store(-19, std::memory_order_relaxed);
        context.actualLength = 0;
        if (context.inBuffer && context.inLength > 0) std::memset(context.inBuffer, 0, context.inLength);
    }
    if (completion->callback) {
        auto length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(context.actualLength, std::numeric_limits<std::uint32_t>::max()));
        completion->callback(std::move(context.userData), context.status.load(std::memory_order_relaxed), length,
                             context.errorCount, context.startFrame, context.connectionId);
    }
}

// Destroys the completion without calling its callback.
void freeOrphanCompletion(std::unique_ptr<TransferCompletion> completion) { completion.reset(); }

void failPendingUrbsThread() {
    FailWorker& worker = failWorker();
    for (;;) {
        std::unique_ptr<TransferCompletion> completion = worker.queue.pop();
        // A null entry ends the thread.
        if (!completion) return;
        completion->context.status.store(-19, std::memory_order_relaxed);
        completion->context.actualLength = 0;
        completeTransfer(std::move(completion));
    }
}

// Calling this again while the thread is running does nothing and returns 0; otherwise the thread
// start's result code is returned.
int startFailWorker() {
    FailWorker& worker = failWorker();
    std::lock_guard<std::mutex> guard(worker.mutex);
    if (worker.thread.joinable()) return 0;
    return worker.thread.start("", [] { failPendingUrbsThread(); });
}

void pushFailedCompletion(std::unique_ptr<TransferCompletion> completion) {
    failWorker().queue.push(std::move(completion));
}

void stopUrbWorkers() {
    FailWorker& worker = failWorker();
    {
        std::lock_guard<std::mutex> guard(worker.mutex);
        // The stop entry is queued behind pending completions, so the worker fails them all before
        // it exits and is joined.
        if (worker.thread.joinable()) {
            worker.queue.pushStop();
            worker.thread.join();
        }
    }
    // Entries still queued, e.g. when the worker never started, are freed without callbacks.
    worker.queue.clearWith([](std::unique_ptr<TransferCompletion>& completion) {
        if (completion) freeOrphanCompletion(std::move(completion));
    });
    stopControlDeadlineTimer();
    stopZeroCopySweeper();
    destroyZeroCopyPool();
}

// Zeroes any IN buffer and then reports -19 with zero counts through the callback that matches the
// op kind. Stream ops take a shorter signature, and other kinds use simpleCallback with the status
// first; an op with no callback set just reaches the end and is destroyed.
void failDeviceOpNoDevice(std::unique_ptr<DeviceOp> op) {
    std::uint8_t* in = transferInBuffer(*op);
    std::uint64_t inLength = transferInLength(*op);
    if (in && inLength > 0) std::memset(in, 0, inLength);
    switch (op->kind) {
    case kOpBulkTransfer:
        if (op->bulkCallback) op->bulkCallback(std::move(op->userData), -19, 0, 0, 0, op->connectionId);
        break;
    case kOpIsoTransfer:
        if (op->isoCallback) op->isoCallback(std::move(op->userData), -19, 0, 0, 0, op->connectionId);
        break;
    case kOpControlTransfer:
        if (op->controlCallback) op->controlCallback(std::move(op->userData), -19, 0, 0, 0, op->connectionId);
        break;
    case kOpAllocStreams:
    case kOpFreeStreams:
        if (op->streamsCallback) op->streamsCallback(std::move(op->userData), -19, op->connectionId);
        break;
    default:
        if (op->simpleCallback) op->simpleCallback(-19, std::move(op->userData));
        break;
    }
}

}  // namespace tavlink
