// The reaper "rt%u": how URBs come back from usbfs, and where a control URB
// that outlives ControlTimeout is discarded (its poll wakes by the nearest
// deadline, so no thread waits per URB).
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "runtime/logger.h"
#include "usb/completion_batch.h"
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

int DeviceEngine::reaperPollTimeoutMs() {
    constexpr int kLongestPollMs = 1000;
    return inFlight_.withLock([](auto& items) {
        const auto now = std::chrono::steady_clock::now();
        int timeout = kLongestPollMs;
        for (const InFlightUrb& entry : items) {
            if (!entry.timed) continue;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(entry.discardAt - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout));
        }
        return timeout;
    });
}

void DeviceEngine::discardOverdueControls(const UsbfsHandle& usbfs) {
    std::vector<usbdevfs_urb*> overdue = inFlight_.withLock([](auto& items) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<usbdevfs_urb*> found;
        for (InFlightUrb& entry : items) {
            if (!entry.timed || entry.discardAt > now) continue;
            entry.timed = false;
            found.push_back(entry.urb);
        }
        return found;
    });
    // Only this thread frees a submitted URB once reaped, so these stay valid.
    for (usbdevfs_urb* urb : overdue) {
        if (usbfs->ioctl(USBDEVFS_DISCARDURB, urb) != 0) logUrbDiscardError(address_, urb, "control timeout");
    }
}

// Everything ready is reaped before any of it is answered, so that the
// replies of one wake-up can leave together. False once the descriptor fails.
bool DeviceEngine::reapReady(const UsbfsHandle& usbfs) {
    constexpr std::size_t kMostPerBatch = 32;
    std::array<usbdevfs_urb*, kMostPerBatch> reaped{};
    std::size_t count = 0;
    bool usable = true;
    while (count < kMostPerBatch) {
        usbdevfs_urb* urb = nullptr;
        if (usbfs->ioctl(USBDEVFS_REAPURBNDELAY, &urb) != 0) {
            int error = errno;
            if (error == EAGAIN || error == EINTR) break;
            if (error != ENODEV) logError("Error %d reaping device URB , %s", error, strerror(error));
            usable = false;
            break;
        }
        reaped[count++] = urb;
        // With every URB in flight reaped, another reap could only say EAGAIN;
        // poll reports anything submitted since.
        if (count >= inFlight_.size()) break;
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

void DeviceEngine::urbReaperThread() {
    UsbfsHandle usbfs = this->usbfs();
    if (!usbfs) return;
    while (!reaperStop_.load(std::memory_order_acquire)) {
        short revents = 0;
        int ready = usbfs->poll(POLLOUT, reaperPollTimeoutMs(), &revents);
        discardOverdueControls(usbfs);
        if (ready == 0) continue;
        if (ready < 0) {
            int error = errno;
            if (error == EINTR) continue;
            logError("Error %d polling USB device file descriptor, %s", error, strerror(error));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!reapReady(usbfs)) return;
    }
}

}  // namespace tavlink
