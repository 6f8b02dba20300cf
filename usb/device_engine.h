#pragma once
// The usbfs engine of one shared device: its usbfs handle, op queue, in-flight
// URB list, completion queue, the op, reaper and completion threads and its
// zero-copy state. It knows the device only by address and by the identity
// copied in at creation, so it does not depend on the rest of the record.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/blocking_queue.h"
#include "runtime/thread.h"
#include "usb/device_op.h"
#include "usb/transfer_completion.h"
#include "usb/usbfs_file.h"

namespace tavlink {

// What the device event hooks are told about the device.
struct DeviceIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string product;
    std::string sysfsPath;
    std::vector<std::uint8_t> descriptors;  // device descriptor first
};

class DeviceEngine {
public:
    DeviceEngine(std::uint32_t address, UsbfsHandle usbfs, DeviceIdentity identity);
    ~DeviceEngine();  // shuts down when that has not happened yet
    DeviceEngine(const DeviceEngine&) = delete;
    DeviceEngine& operator=(const DeviceEngine&) = delete;

    std::uint32_t address() const { return address_; }
    const DeviceIdentity& identity() const { return identity_; }

    // Lists the engine under its address (ops can be queued from here on) and
    // starts "op%u". 0 or the thread start error.
    int startOpThread();
    // Starts "rt%u" and then the completion worker.
    int startWorkers();
    int startReaper();
    void stopReaper();

    // A copy of the handle; empty once the device's descriptor is gone.
    UsbfsHandle usbfs() const;
    void replaceUsbfs(UsbfsHandle handle);

    // Stops serving the device: unlists it, answers every queued op and every
    // transfer still open (-19 when it cannot finish), discards the URBs in
    // flight, stops and joins the three threads and drops the handle.
    void shutdown();

    // Gives the descriptor up while the device stays served (its return to the
    // kernel's drivers): new and queued ops fail with -19, the URBs in flight
    // are discarded and answered (-19 when not reaped within a bounded wait),
    // the reaper stops and the handle is dropped.
    void releaseUsbfs();
    // A new descriptor (none: every later op fails with -19) and a new reaper.
    void adoptUsbfs(UsbfsHandle handle);

    // The binding whose ops the device carries out from now on (0: none).
    void admitBinding(std::uint64_t binding);
    // The binding is over, whatever happens to the device next: none of its
    // ops reaches the device any more, its queued ops are answered -19 and its
    // URBs in flight are discarded (answered -19 too).
    void endBinding(std::uint64_t binding);

    // The device's configuration value and zero-copy flag live in its record
    // when one is bound (bindRecordState), else in the engine.
    void bindRecordState(std::atomic<std::uint8_t>& configurationValue, std::atomic<bool>& zeroCopyOk) {
        configurationValue_ = &configurationValue;
        zeroCopyOk_ = &zeroCopyOk;
    }
    std::uint8_t configurationValue() const { return configurationValue_->load(std::memory_order_acquire); }
    void setConfigurationValue(std::uint8_t value) { configurationValue_->store(value, std::memory_order_release); }
    bool zeroCopyOk() const { return zeroCopyOk_->load(std::memory_order_acquire); }
    void setZeroCopyOk(bool ok) { zeroCopyOk_->store(ok, std::memory_order_release); }
    // Monotonic time the op thread last finished an op; zero until then.
    std::chrono::steady_clock::time_point lastOpTime() const;
    std::size_t inFlightCount() const { return inFlight_.size(); }
    std::size_t queuedOpCount() const { return opQueue_.size(); }

    // For the engine's own modules.
    void pushOp(std::unique_ptr<DeviceOp> op) {
        opsUnfinished_.fetch_add(1, std::memory_order_acq_rel);
        opQueue_.push(std::move(op));
    }
    // Submits a transfer's URBs on the calling thread when nothing is queued
    // or running on the op thread (so it overtakes no queued transfer and no
    // reset, configuration, interface, halt or streams change is under way).
    // False, with op untouched, when it has to be queued instead.
    bool submitAtOnce(std::unique_ptr<DeviceOp>& op);
    void registerInFlight(InFlightUrb entry) { inFlight_.push(entry); }
    void removeInFlight(const usbdevfs_urb* urb);
    std::vector<usbdevfs_urb*> inFlightOn(std::uint8_t endpoint);
    std::vector<usbdevfs_urb*> inFlightAll();
    void handToCompletionWorker(std::unique_ptr<TransferCompletion> completion);
    // For the deadline timer: discards the control URBs whose time is up; the
    // nearest deadline of those left (none: the end of time).
    std::chrono::steady_clock::time_point discardOverdueControls();
    void pin();
    void unpin();
    bool listed() const { return listed_; }  // under the registry lock
    void setListed(bool listed) { listed_ = listed; }

private:
    void deviceOpThread();
    void noteOpFinished();
    void urbReaperThread(const UsbfsHandle& usbfs);
    void deviceCompletionThread();
    void runOp(std::unique_ptr<DeviceOp> op);
    bool admitsLocked(const DeviceOp& op) const;
    std::optional<std::int32_t> runSynchronousOp(DeviceOp& op);
    std::unique_ptr<TransferCompletion> transferCompletionOf(DeviceOp& op);
    void runUrblessControl(DeviceOp& op);
    void runTransfer(DeviceOp& op);
    void submitBulk(DeviceOp& op, std::unique_ptr<TransferCompletion> completion, const UsbfsHandle& usbfs);
    void submitIso(DeviceOp& op, std::unique_ptr<TransferCompletion> completion, const UsbfsHandle& usbfs);
    void submitControl(DeviceOp& op, std::unique_ptr<TransferCompletion> completion, const UsbfsHandle& usbfs);
    void attachToTransfer(UrbContext& context, std::size_t index, std::uint64_t offset, bool last,
                          TransferCompletion* completion);
    // With `last`, the submitter's own hold on the transfer goes with the URB,
    // submitted or not: the caller must not touch the transfer after.
    bool submitUrb(std::unique_ptr<UrbContext> context, const UsbfsHandle& usbfs, bool last);
    void finishSubmitting(TransferCompletion* completion);
    void accountReapedUrb(usbdevfs_urb* urb);
    bool reapReady(const UsbfsHandle& usbfs, usbdevfs_urb* first);
    UsbfsHandle takeUsbfs();
    void failLeftoverUrbs();
    void failQueuedOps();
    std::vector<std::unique_ptr<DeviceOp>> takeQueuedOpsOf(std::uint64_t binding);
    // Discarded transfers are answered -19: the device is going or changing hands.
    void discardInFlight(const UsbfsHandle& usbfs, const char* reason, std::uint64_t binding = 0);
    void awaitInFlightReaped();

    const std::uint32_t address_;
    const DeviceIdentity identity_;
    mutable std::mutex handleMutex_;
    UsbfsHandle usbfs_;
    std::atomic<std::uint8_t> ownConfigurationValue_{0xff};
    std::atomic<bool> ownZeroCopyOk_{false};
    std::atomic<std::uint8_t>* configurationValue_ = &ownConfigurationValue_;
    std::atomic<bool>* zeroCopyOk_ = &ownZeroCopyOk_;
    std::atomic<std::int64_t> lastOpTimeNs_{0};

    // Held by the op thread from the binding check through the submission of
    // a transfer's URBs, and by whoever ends a binding or takes the descriptor
    // away: they see every URB of an op or none of them.
    std::mutex submitMutex_;
    std::uint64_t admittedBinding_ = 0;  // under submitMutex_

    // The op the op thread carries out without the submit lock (resets,
    // configuration, interface, halt and streams ops) keeps its own copy of
    // the handle: giving the descriptor up waits until that op has finished.
    // Marked under way before the submit lock is let go.
    void awaitOpUnderWay();
    std::mutex opUnderWayMutex_;
    std::condition_variable opUnderWayDone_;
    bool opUnderWay_ = false;           // under opUnderWayMutex_
    std::uint64_t opsCarriedOut_ = 0;   // under opUnderWayMutex_

    BlockingQueue<std::unique_ptr<DeviceOp>, RecordAllocator<std::unique_ptr<DeviceOp>>> opQueue_;
    // Ops pushed and not yet finished (or taken back): queued plus the one
    // the op thread is running. Only when it is zero may a transfer go out at once.
    std::atomic<std::size_t> opsUnfinished_{0};
    BlockingQueue<InFlightUrb, RecordAllocator<InFlightUrb>> inFlight_;
    BlockingQueue<std::unique_ptr<TransferCompletion>, RecordAllocator<std::unique_ptr<TransferCompletion>>>
        completionQueue_;
    Thread opThread_;
    // Held through a hand-back or an adoption, before every other lock of the
    // engine: hand-backs run on whichever thread ends a binding, so each
    // stops or starts the reaper alone, and the next sees what it left.
    std::mutex handOverMutex_;
    Thread reaperThread_;
    // The reaper's own copy of the handle, through which the stop wakes it.
    UsbfsHandle reaperUsbfs_;
    std::mutex reaperExitMutex_;
    std::condition_variable reaperExited_;
    bool reaperRunning_ = false;  // under reaperExitMutex_
    Thread completionThread_;
    std::atomic<bool> reaperStop_{false};
    bool shutDown_ = false;

    bool listed_ = false;  // guarded by the registry lock
    std::mutex pinMutex_;
    std::condition_variable pinReleased_;
    int pins_ = 0;
};

// A lookup by address that keeps the engine alive while it is used: shutdown
// waits until every pin taken before it unlisted the engine is gone.
class EnginePin {
public:
    EnginePin() = default;
    explicit EnginePin(DeviceEngine* engine) : engine_(engine) {}
    ~EnginePin() { reset(); }
    EnginePin(EnginePin&& other) noexcept : engine_(other.engine_) { other.engine_ = nullptr; }
    EnginePin& operator=(EnginePin&& other) noexcept;
    EnginePin(const EnginePin&) = delete;
    EnginePin& operator=(const EnginePin&) = delete;
    explicit operator bool() const { return engine_ != nullptr; }
    DeviceEngine* operator->() const { return engine_; }
    DeviceEngine& operator*() const { return *engine_; }
    void reset();

private:
    DeviceEngine* engine_ = nullptr;
};

EnginePin pinEngine(std::uint32_t address);

// Shutdown: shuts every listed engine down, so that no device thread is left
// running when the process-wide workers stop.
void shutdownAllDeviceEngines();

struct ManagedDevice;
// The engine of a record: its identity copied, its usbfs descriptor adopted
// into the engine's shared handle, its configuration value and zero-copy flag
// bound. The caller stores it in record.engine and starts its threads.
std::unique_ptr<DeviceEngine> makeDeviceEngine(ManagedDevice& record);

// Runs fn(engine) under the registry lock with the first listed engine of that
// address, or fn(nullptr). Only short work: pushes, flags, copies.
template <typename Fn>
decltype(auto) withListedEngine(std::uint32_t address, Fn&& fn);

namespace detail {
std::mutex& engineRegistryMutex();
DeviceEngine* findListedEngineLocked(std::uint32_t address);
}  // namespace detail

template <typename Fn>
decltype(auto) withListedEngine(std::uint32_t address, Fn&& fn) {
    std::lock_guard<std::mutex> guard(detail::engineRegistryMutex());
    return fn(detail::findListedEngineLocked(address));
}

}  // namespace tavlink
