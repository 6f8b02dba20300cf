// The reaper "rt%u": how URBs come back from usbfs (it waits in the reap
// itself, once per completion), and how a control URB that outlives
// ControlTimeout is discarded (by the process's one deadline timer).
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "runtime/logger.h"
#include "usb/completion_batch.h"
#include "usb/control_deadlines.h"
#include "usb/device_control.h"
#include "usb/device_engine.h"
#include "usb/urb_limits.h"

namespace tavlink {
namespace {

std::uint64_t clampedActual(const usbdevfs_urb* urb) {
    return static_cast<std::uint64_t>(std::clamp(urb->actual_length, 0, std::max(urb->buffer_length, 0)));
}

// Bytes of an IN URB the device did not fill go back as zeros.
void zeroUnfilled(usbdevfs_urb* urb) {
    if (!urb->buffer) return;
    auto* data = static_cast<std::uint8_t*>(urb->buffer);
    if (urb->type != USBDEVFS_URB_TYPE_ISO) {
        std::uint64_t actual = clampedActual(urb);
        std::memset(data + actual, 0, static_cast<std::uint64_t>(std::max(urb->buffer_length, 0)) - actual);
        return;
    }
    std::uint64_t position = 0;
    const auto length = static_cast<std::uint64_t>(std::max(urb->buffer_length, 0));
    for (int i = 0; i < urb->number_of_packets && position < length; ++i) {
        std::uint64_t packet = std::min<std::uint64_t>(urb->iso_frame_desc[i].length, length - position);
        std::uint64_t actual = std::min<std::uint64_t>(urb->iso_frame_desc[i].actual_length, packet);
        std::memset(data + position + actual, 0, packet - actual);
        position += packet;
    }
}

}  // namespace

void DeviceEngine::accountReapedUrb(usbdevfs_urb* urb) {
    std::unique_ptr<UrbContext> context(static_cast<UrbContext*>(urb->usercontext));
    TransferCompletion* completion = context->completion;
    TransferContext& transfer = completion->context;
    const int status = urb->status;
    // The kind recorded for the transfer decides, never the URB type the request asked for.
    switch (completion->kind) {
    case kOpBulkTransfer:
        if (!transfer.isOut) {
            zeroUnfilled(urb);
            if (status >= 0 || status == -EREMOTEIO || status == -ECONNRESET) {
                transfer.actualLength += clampedActual(urb);
            } else {
                transfer.status.store(status, std::memory_order_relaxed);
            }
        } else if (status < 0) {
            transfer.status.store(status, std::memory_order_relaxed);
        } else {
            transfer.actualLength += clampedActual(urb);
        }
        break;
    case kOpControlTransfer:
        if (status < 0) transfer.status.store(status, std::memory_order_relaxed);
        transfer.errorCount = static_cast<std::int16_t>(transfer.errorCount + urb->error_count);
        if (!transfer.isOut && transfer.inBuffer && context->controlStage.size() > 8) {
            std::memcpy(transfer.inBuffer + context->offset, context->controlStage.data() + 8,
                        context->controlStage.size() - 8);
        }
        transfer.actualLength += static_cast<std::uint64_t>(std::max(urb->actual_length, 0));
        break;
    default:
        if (status < 0) transfer.status.store(status, std::memory_order_relaxed);
        transfer.errorCount = static_cast<std::int16_t>(transfer.errorCount + urb->error_count);
        if (transfer.isoResults) {
            std::memcpy(transfer.isoResults + context->firstPacket * kIsoPacketDescriptorSize, urb->iso_frame_desc,
                        static_cast<std::size_t>(std::max(urb->number_of_packets, 0)) * kIsoPacketDescriptorSize);
        }
        if (!transfer.isOut) zeroUnfilled(urb);
        transfer.startFrame = urb->start_frame;
        transfer.actualLength += static_cast<std::uint64_t>(std::max(urb->actual_length, 0));
        break;
    }
    removeInFlight(urb);
    if (completion->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        completeTransfer(std::unique_ptr<TransferCompletion>(completion));
    }
}

std::chrono::steady_clock::time_point DeviceEngine::discardOverdueControls() {
    using Clock = std::chrono::steady_clock;
    UsbfsHandle usbfs = this->usbfs();
    if (!usbfs) return Clock::time_point::max();
    const Clock::time_point next = inFlight_.withLock([&](auto& items) {
        const auto now = Clock::now();
        Clock::time_point nearest = Clock::time_point::max();
        for (InFlightUrb& entry : items) {
            if (!entry.timed) continue;
            if (entry.discardAt > now) {
                nearest = std::min(nearest, entry.discardAt);
                continue;
            }
            entry.timed = false;
            // Under the list's lock: the reaper cannot take the URB back and free it meanwhile.
            if (usbfs->ioctl(USBDEVFS_DISCARDURB, entry.urb) != 0) {
                logUrbDiscardError(identity_.sysfsPath, entry.urb, "control timeout");
            }
        }
        return nearest;
    });
    return next;
}

// The URB one reap returned and everything else ready are reaped before any
// of it is answered, so that their replies can leave together. False once
// the descriptor fails.
bool DeviceEngine::reapReady(const UsbfsHandle& usbfs, usbdevfs_urb* first) {
    constexpr std::size_t kMostPerBatch = 32;
    std::array<usbdevfs_urb*, kMostPerBatch> reaped{};
    reaped[0] = first;
    std::size_t count = 1;
    bool usable = true;
    // With every URB in flight reaped, another reap could only say EAGAIN.
    while (count < kMostPerBatch && count < inFlight_.size()) {
        usbdevfs_urb* urb = nullptr;
        if (usbfs->ioctl(USBDEVFS_REAPURBNDELAY, &urb) != 0) {
            int error = errno;
            if (error == EAGAIN || error == EINTR) break;
            if (error != ENODEV) logError("Error %d reaping device URB , %s", error, strerror(error));
            usable = false;
            break;
        }
        reaped[count++] = urb;
    }
    CompletionBatch* batch = count > 1 ? completionBatch() : nullptr;
    if (batch) batch->begin();
    for (std::size_t i = 0; i < count; ++i) {
        if (batch && i + 1 == count) batch->lastFollows();
        accountReapedUrb(reaped[i]);
    }
    if (batch) batch->end();
    return usable;
}

void DeviceEngine::urbReaperThread(const UsbfsHandle& usbfs) {
    while (!reaperStop_.load(std::memory_order_acquire)) {
        usbdevfs_urb* urb = nullptr;
        if (usbfs->reap(&urb) != 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error != ENODEV) logError("Error %d reaping device URB , %s", error, strerror(error));
            return;
        }
        if (!reapReady(usbfs, urb)) return;
    }
}

}  // namespace tavlink
