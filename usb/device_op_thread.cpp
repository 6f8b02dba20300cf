// The op thread: carries out one device's DeviceOps in order and submits the
// URBs of its transfers.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "usb/control_deadlines.h"
#include "usb/device_control.h"
#include "usb/device_engine.h"
#include "usb/transfer_completion.h"
#include "usb/urb_limits.h"
#include "usb/urb_planner.h"

namespace tavlink {
namespace {

std::uint16_t setupWord(const std::uint8_t* setup, int at) {
    return static_cast<std::uint16_t>(setup[at] | setup[at + 1] << 8);
}

std::uint32_t readU32(const std::uint8_t* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

void answerSynchronousOp(DeviceOp& op, std::int32_t result) {
    if (op.kind == kOpAllocStreams || op.kind == kOpFreeStreams) {
        if (op.streamsCallback) op.streamsCallback(std::move(op.userData), result, op.connectionId);
    } else if (op.simpleCallback) {
        op.simpleCallback(result, std::move(op.userData));
    }
}

int restoreAltSettings(const DeviceOp& op) {
    for (std::size_t i = 0; i < op.altSettings.size(); ++i) {
        EnginePin engine = pinEngine(op.deviceAddress);
        UsbfsHandle usbfs = engine ? engine->usbfs() : nullptr;
        if (!usbfs) return -19;
        usbdevfs_setinterface request{static_cast<unsigned>(i), op.altSettings[i]};
        if (usbfs->ioctl(USBDEVFS_SETINTERFACE, &request) != 0) return -errno;
    }
    return 0;
}

int runStreamsOp(const DeviceOp& op) {
    // usbfs refuses more endpoints than a device has; so does the engine, before the kernel sees the list.
    if (op.endpointList.empty() || op.endpointList.size() > kMaxStreamEndpoints) return -1;
    std::vector<std::uint8_t> record(sizeof(usbdevfs_streams) + op.endpointList.size());
    auto* streams = reinterpret_cast<usbdevfs_streams*>(record.data());
    streams->num_streams = op.kind == kOpAllocStreams ? op.numStreams : 0;
    streams->num_eps = static_cast<unsigned>(op.endpointList.size());
    std::memcpy(record.data() + sizeof(usbdevfs_streams), op.endpointList.data(), op.endpointList.size());
    EnginePin engine = pinEngine(op.deviceAddress);
    UsbfsHandle usbfs = engine ? engine->usbfs() : nullptr;
    if (!usbfs) return -19;
    return usbfs->ioctl(op.kind == kOpAllocStreams ? USBDEVFS_ALLOC_STREAMS : USBDEVFS_FREE_STREAMS, streams);
}

bool isUrblessControl(const std::uint8_t* setup) {
    return (setup[0] == 0x00 && setup[1] == 9) || (setup[0] == 0x01 && setup[1] == 11) ||
           (setup[0] == 0x02 && setup[1] == 1 && setupWord(setup, 2) == 0);
}

int carryOutUrblessControl(std::uint32_t address, const std::uint8_t* setup) {
    std::uint16_t value = setupWord(setup, 2);
    std::uint16_t index = setupWord(setup, 4);
    if (setup[1] == 9) return syncSetConfig(address, value == 0 ? -1 : value);
    if (setup[1] == 11) {
        EnginePin engine = pinEngine(address);
        UsbfsHandle usbfs = engine ? engine->usbfs() : nullptr;
        if (!usbfs) return -19;
        usbdevfs_setinterface request{index, value};
        return usbfs->ioctl(USBDEVFS_SETINTERFACE, &request) == 0 ? 0 : -errno;
    }
    return clearHalt(address, index);
}

// The part of the IN area from offset on that no URB will fill is sent back
// as zeros, never as stale memory.
void zeroInTail(TransferContext& context, std::uint64_t offset) {
    if (context.inBuffer && offset < context.inLength) {
        std::memset(context.inBuffer + offset, 0, context.inLength - offset);
    }
}

}  // namespace

// The bytes an op's IN data stage covers, in 64 bits.
std::uint64_t transferInLength(const DeviceOp& op) {
    switch (op.kind) {
    case kOpBulkTransfer:
        return (op.endpoint & 0x80) ? op.bulkLength : 0;
    case kOpControlTransfer:
        return (op.setup[0] & 0x80) ? setupWord(op.setup, 6) : 0;
    case kOpIsoTransfer: {
        if (!(op.endpoint & 0x80) || !op.isoPackets) return 0;
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < op.isoPacketCount; ++i) total += readU32(op.isoPackets + i * kIsoPacketDescriptorSize);
        return total;
    }
    default:
        return 0;
    }
}

std::uint8_t* transferInBuffer(const DeviceOp& op) {
    switch (op.kind) {
    case kOpBulkTransfer:
        return (op.endpoint & 0x80) ? op.bulkInBuffer : nullptr;
    case kOpControlTransfer:
        return (op.setup[0] & 0x80) ? op.controlInBuffer : nullptr;
    case kOpIsoTransfer:
        return (op.endpoint & 0x80) ? op.isoInBuffer : nullptr;
    default:
        return nullptr;
    }
}

void DeviceEngine::deviceOpThread() {
    for (;;) {
        std::unique_ptr<DeviceOp> op = opQueue_.pop();
        if (!op) return;
        {
            LogSourceScope source(op->connectionId);
            runOp(std::move(op));
        }
        noteOpFinished();
        // Only now may a later transfer go out at once: it then follows this op.
        opsUnfinished_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void DeviceEngine::noteOpFinished() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    lastOpTimeNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), std::memory_order_release);
}

bool DeviceEngine::admitsLocked(const DeviceOp& op) const {
    return op.admittedBinding == 0 || op.admittedBinding == admittedBinding_;
}

static bool submitsUrbs(const DeviceOp& op) {
    switch (op.kind) {
    case kOpBulkTransfer:
    case kOpIsoTransfer:
        return true;
    case kOpControlTransfer:
        return !isUrblessControl(op.setup);
    default:
        return false;
    }
}

// The one point where an op reaches the device: only while the binding it was
// admitted under lasts. A transfer's URBs go out under the same lock, so an
// unbind or a hand-back that takes it sees all of them or none.
void DeviceEngine::runOp(std::unique_ptr<DeviceOp> op) {
    std::unique_lock<std::mutex> submitting(submitMutex_);
    if (!admitsLocked(*op)) {
        submitting.unlock();
        failDeviceOpNoDevice(std::move(op));
        return;
    }
    if (submitsUrbs(*op)) {
        runTransfer(*op);
        return;
    }
    // Hooks and resets may take long: they run without the lock.
    {
        std::lock_guard<std::mutex> guard(opUnderWayMutex_);
        opUnderWay_ = true;
    }
    submitting.unlock();
    std::optional<std::int32_t> result = runSynchronousOp(*op);
    {
        std::lock_guard<std::mutex> guard(opUnderWayMutex_);
        opUnderWay_ = false;
        ++opsCarriedOut_;
        opUnderWayDone_.notify_all();
    }
    // The callback touches no device: the hand-back need not wait for it.
    if (result) answerSynchronousOp(*op, *result);
}

void DeviceEngine::awaitOpUnderWay() {
    std::unique_lock<std::mutex> lock(opUnderWayMutex_);
    if (!opUnderWay_) return;
    // That op only: the ones the op thread takes after it find no descriptor.
    const std::uint64_t seen = opsCarriedOut_;
    opUnderWayDone_.wait(lock, [&] { return opsCarriedOut_ != seen; });
}

bool DeviceEngine::submitAtOnce(std::unique_ptr<DeviceOp>& op) {
    if (!submitsUrbs(*op) || opsUnfinished_.load(std::memory_order_acquire) != 0) return false;
    // Never waits: whoever holds the lock is submitting or taking the device away.
    std::unique_lock<std::mutex> submitting(submitMutex_, std::try_to_lock);
    if (!submitting.owns_lock()) return false;
    // An op the op thread takes from here on waits for this lock before it does anything.
    if (opsUnfinished_.load(std::memory_order_acquire) != 0 || !admitsLocked(*op)) return false;
    runTransfer(*op);
    submitting.unlock();
    op.reset();
    noteOpFinished();
    return true;
}

// The op's result for its callback; none when it is answered elsewhere.
std::optional<std::int32_t> DeviceEngine::runSynchronousOp(DeviceOp& op) {
    const std::uint32_t address = op.deviceAddress;
    const auto endpoint = static_cast<std::uint8_t>(op.endpoint);
    switch (op.kind) {
    case kOpClearHalt:
        return clearHaltWithHook(address, endpoint);
    case kOpAbortEndpoint:
        return abortEndpoint(address, endpoint);
    case kOpResetEndpoint:
        return resetEndpoint(address, endpoint);
    case kOpResetDevice:
        return resetDevice(address);
    case kOpResetAndRestore: {
        int result = resetDevice(address);
        if (result == 0 && op.configurationValue != 0) {
            result = syncSetConfig(address, op.configurationValue);
            if (result == 0) result = restoreAltSettings(op);
        }
        return result;
    }
    case kOpAllocStreams:
    case kOpFreeStreams:
        return runStreamsOp(op);
    case kOpAbortResetClear:
        abortEndpoint(address, endpoint);
        resetEndpoint(address, endpoint);
        clearHaltWithHook(address, endpoint);
        return 0;
    case kOpControlTransfer:
        runUrblessControl(op);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::unique_ptr<TransferCompletion> DeviceEngine::transferCompletionOf(DeviceOp& op) {
    auto completion = std::make_unique<TransferCompletion>();
    completion->kind = op.kind;
    completion->deviceAddress = op.deviceAddress;
    completion->admittedBinding = op.admittedBinding;
    TransferContext& context = completion->context;
    context.userData = std::move(op.userData);
    context.connectionId = op.connectionId;
    context.isOut = op.kind == kOpControlTransfer ? !(op.setup[0] & 0x80) : !(op.endpoint & 0x80);
    context.inBuffer = transferInBuffer(op);
    context.inLength = transferInLength(op);
    switch (op.kind) {
    case kOpBulkTransfer:
        completion->callback = std::move(op.bulkCallback);
        break;
    case kOpIsoTransfer:
        completion->callback = std::move(op.isoCallback);
        context.isoResults = op.isoResults;
        break;
    default:
        completion->callback = std::move(op.controlCallback);
        break;
    }
    return completion;
}

void DeviceEngine::runUrblessControl(DeviceOp& op) {
    std::unique_ptr<TransferCompletion> completion = transferCompletionOf(op);
    zeroInTail(completion->context, 0);
    completion->context.status.store(carryOutUrblessControl(op.deviceAddress, op.setup),
                                     std::memory_order_relaxed);
    completion->outstanding.store(0, std::memory_order_relaxed);
    handToCompletionWorker(std::move(completion));
}

void DeviceEngine::runTransfer(DeviceOp& op) {
    std::unique_ptr<TransferCompletion> completion = transferCompletionOf(op);
    TransferContext& context = completion->context;
    UsbfsHandle handle = usbfs();
    if (!handle) {
        zeroInTail(context, 0);
        completion->outstanding.store(0, std::memory_order_relaxed);
        pushFailedCompletion(std::move(completion));
        return;
    }
    switch (op.kind) {
    case kOpBulkTransfer:
        submitBulk(op, std::move(completion), handle);
        break;
    case kOpIsoTransfer:
        submitIso(op, std::move(completion), handle);
        break;
    default:
        submitControl(op, std::move(completion), handle);
        break;
    }
}

void DeviceEngine::finishSubmitting(TransferCompletion* completion) {
    if (completion->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        handToCompletionWorker(std::unique_ptr<TransferCompletion>(completion));
    }
}

bool DeviceEngine::submitUrb(std::unique_ptr<UrbContext> context, const UsbfsHandle& usbfs, bool last) {
    TransferCompletion* completion = context->completion;
    usbdevfs_urb* urb = context->urb;
    urb->usercontext = context.get();
    completion->outstanding.fetch_add(1, std::memory_order_relaxed);
    // The reaper then completes the transfer as it reaps its last URB, even
    // one the device finished before the submission returned: one thread
    // answers a device's transfers, in the order the device completed them.
    // This URB's count keeps the transfer until it is reaped.
    if (last) completion->outstanding.fetch_sub(1, std::memory_order_relaxed);
    InFlightUrb entry{urb, context.get()};
    if (completion->kind == kOpControlTransfer) {
        entry.timed = true;
        entry.discardAt = std::chrono::steady_clock::now() + std::chrono::seconds(controlTimeoutSeconds());
    }
    registerInFlight(entry);
    if (entry.timed) noteControlDeadline(entry.discardAt);
    // Once submitted, the reaper owns the URB and may free it at any moment.
    UrbContext* submitted = context.release();
    if (usbfs->ioctl(USBDEVFS_SUBMITURB, urb) == 0) return true;
    const int error = errno;
    context.reset(submitted);
    // A continuation refused after a short URB leaves the transfer's status as it was.
    if (!(completion->kind == kOpBulkTransfer && error == EREMOTEIO && context->index > 0)) {
        completion->context.status.store(-error, std::memory_order_relaxed);
    }
    removeInFlight(urb);
    zeroInTail(completion->context, context->offset);
    if (last) {
        finishSubmitting(completion);
    } else {
        completion->outstanding.fetch_sub(1, std::memory_order_relaxed);
    }
    return false;
}

void DeviceEngine::submitBulk(DeviceOp& op, std::unique_ptr<TransferCompletion> owned, const UsbfsHandle& usbfs) {
    const bool in = op.endpoint & 0x80;
    const std::uint8_t type = op.streamId != 0 ? USBDEVFS_URB_TYPE_BULK : op.urbType;
    TransferCompletion* completion = owned.release();
    if (type != USBDEVFS_URB_TYPE_BULK && type != USBDEVFS_URB_TYPE_INTERRUPT) {
        zeroInTail(completion->context, 0);
        completion->context.status.store(-EINVAL, std::memory_order_relaxed);
        finishSubmitting(completion);
        return;
    }
    std::uint8_t* base = in ? op.bulkInBuffer : op.bulkOutBuffer;
    const bool shortNotOk = in && (op.bulkFlags & kShortNotOkFlag);
    // The kernel ends a cut transfer at a short packet only on bulk endpoints;
    // the later pieces of a cut interrupt transfer would wait for later reports
    // and land at the wrong offsets. So it goes out whole (a kernel that cannot
    // take that size refuses it, and the client is told).
    std::uint64_t limit = urbSizeLimit();
    if (type == USBDEVFS_URB_TYPE_INTERRUPT) limit = std::clamp<std::uint64_t>(op.bulkLength, limit, INT_MAX);
    const UrbPlan pieces = planBulkUrbs(op.bulkLength, in, shortNotOk, limit);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const UrbPiece piece = pieces[i];
        auto context = UrbContext::create(0);
        usbdevfs_urb* urb = context->urb;
        urb->type = type;
        urb->endpoint = static_cast<unsigned char>(op.endpoint);
        urb->flags = piece.flags;
        urb->buffer = base ? base + piece.offset : nullptr;
        urb->buffer_length = static_cast<int>(piece.length);
        urb->stream_id = op.streamId;
        attachToTransfer(*context, i, piece.offset, piece.last, completion);
        const bool last = i + 1 == pieces.size();
        const bool submitted = submitUrb(std::move(context), usbfs, last);
        if (last) return;
        if (!submitted) break;
    }
    finishSubmitting(completion);
}

// What the reaper needs to find the URB's transfer and its place in it.
void DeviceEngine::attachToTransfer(UrbContext& context, std::size_t index, std::uint64_t offset, bool last,
                                    TransferCompletion* completion) {
    context.index = static_cast<std::int32_t>(index);
    context.offset = offset;
    context.isLast = last;
    context.completion = completion;
    context.deviceAddress = address_;
    context.engine = this;
}

void DeviceEngine::submitIso(DeviceOp& op, std::unique_ptr<TransferCompletion> owned, const UsbfsHandle& usbfs) {
    const bool in = op.endpoint & 0x80;
    TransferCompletion* completion = owned.release();
    if (op.isoPacketCount == 0 || !op.isoPackets) {
        zeroInTail(completion->context, 0);
        // usbfs refuses an isochronous URB without packets; so does the engine, and answers once.
        completion->context.status.store(-EINVAL, std::memory_order_relaxed);
        finishSubmitting(completion);
        return;
    }
    std::vector<std::uint32_t> lengths(op.isoPacketCount);
    for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = readU32(op.isoPackets + i * kIsoPacketDescriptorSize);
    IsoPlan plan = planIsoUrbs(lengths, isoUrbSizeLimit());
    for (unsigned i = 0; i < plan.packetCountCuts; ++i) {
        logError("This server wont support > 128 frames for iso (np=%d)", static_cast<int>(op.isoPacketCount));
    }
    std::uint8_t* base = in ? op.isoInBuffer : op.isoOutBuffer;
    bool submittedAll = true;
    for (std::size_t i = 0; i < plan.urbs.size(); ++i) {
        const IsoUrbPiece& piece = plan.urbs[i];
        auto context = UrbContext::create(piece.packetCount);
        usbdevfs_urb* urb = context->urb;
        urb->type = USBDEVFS_URB_TYPE_ISO;
        urb->endpoint = static_cast<unsigned char>(op.endpoint);
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->buffer = base ? base + piece.byteOffset : nullptr;
        urb->buffer_length = static_cast<int>(piece.length);
        urb->number_of_packets = static_cast<int>(piece.packetCount);
        std::memcpy(urb->iso_frame_desc, op.isoPackets + piece.firstPacket * kIsoPacketDescriptorSize,
                    piece.packetCount * kIsoPacketDescriptorSize);
        context->firstPacket = piece.firstPacket;
        attachToTransfer(*context, i, piece.byteOffset, piece.last, completion);
        // An oversized packet is still to be reported after the last URB.
        const bool last = !plan.oversizedPacket && i + 1 == plan.urbs.size();
        const bool submitted = submitUrb(std::move(context), usbfs, last);
        if (last) return;
        if (!submitted) {
            submittedAll = false;
            break;
        }
    }
    if (submittedAll && plan.oversizedPacket) {
        zeroInTail(completion->context, plan.urbs.empty() ? 0 : plan.urbs.back().byteOffset + plan.urbs.back().length);
        completion->context.status.store(-EINVAL, std::memory_order_relaxed);
    }
    finishSubmitting(completion);
}

void DeviceEngine::submitControl(DeviceOp& op, std::unique_ptr<TransferCompletion> owned, const UsbfsHandle& usbfs) {
    const bool in = op.setup[0] & 0x80;
    const std::uint16_t wLength = setupWord(op.setup, 6);
    TransferCompletion* completion = owned.release();
    const UrbPlan pieces = planControlUrbs(wLength, in, (op.controlFlags & kShortNotOkFlag) != 0, urbSizeLimit());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const UrbPiece piece = pieces[i];
        auto context = UrbContext::create(0);
        context->controlStage = RecycledBytes(piece.length + 8);
        std::uint8_t* buffer = context->controlStage.data();
        std::memset(buffer, 0, piece.length + 8);
        std::memcpy(buffer, op.setup, 6);
        buffer[6] = static_cast<std::uint8_t>(piece.length);
        buffer[7] = static_cast<std::uint8_t>(piece.length >> 8);
        if (!in && op.controlOutBuffer && piece.length > 0) {
            std::memcpy(buffer + 8, op.controlOutBuffer + piece.offset, piece.length);
        }
        usbdevfs_urb* urb = context->urb;
        urb->type = USBDEVFS_URB_TYPE_CONTROL;
        urb->endpoint = static_cast<unsigned char>(op.endpoint);
        urb->flags = piece.flags;
        urb->buffer = buffer;
        urb->buffer_length = static_cast<int>(piece.length + 8);
        attachToTransfer(*context, i, piece.offset, piece.last, completion);
        const bool last = i + 1 == pieces.size();
        const bool submitted = submitUrb(std::move(context), usbfs, last);
        if (last) return;
        if (!submitted) break;
    }
    finishSubmitting(completion);
}

}  // namespace tavlink
