/*
 * Keeps one engine per device address in a process-wide registry. Callers pin an engine so that
 * its shutdown waits while they use it. Each engine runs an op thread, a reaper thread and a
 * completion thread: ops are either submitted at once or queued, reaped URBs come back through the
 * reaper, and finished transfers pass through the completion queue. The usbfs descriptor is
 * guarded by handleMutex_ and is taken under submitMutex_, so once it is taken no further URB goes
 * out. releaseUsbfs and adoptUsbfs hand the device to the kernel's drivers and back. Shutdown
 * unlists the engine, waits for pins, stops the op thread, discards and reaps URBs, then drains
 * completions.
 */
#include "usb/device_engine.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "runtime/logger.h"
#include "usb/control_deadlines.h"
#include "usb/device_control.h"
#include "usb/managed_device.h"

namespace tavlink {
namespace detail {

std::mutex& engineRegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<DeviceEngine*>& registry() {
    static std::vector<DeviceEngine*> engines;
    return engines;
}

// The caller holds engineRegistryMutex. The first engine with the address is returned, or nullptr
// if there is none.
DeviceEngine* findListedEngineLocked(std::uint32_t address) {
    for (DeviceEngine* engine : registry()) {
        if (engine->address() == address) return engine;
    }
    return nullptr;
}

void listEngineLocked(DeviceEngine* engine) {
    registry().push_back(engine);
    // listed_ mirrors registry membership so that startOpThread never adds an engine twice.
    engine->setListed(true);
}

void unlistEngineLocked(DeviceEngine* engine) {
    auto& engines = registry();
    engines.erase(std::remove(engines.begin(), engines.end(), engine), engines.end());
    engine->setListed(false);
}

}  // namespace detail

EnginePin& EnginePin::operator=(EnginePin&& other) noexcept {
    if (this != &other) {
        // The pin this object already holds is released before it takes over the other's, and the
        // source is left holding none.
        reset();
        engine_ = other.engine_;
        other.engine_ = nullptr;
    }
    return *this;
}

void EnginePin::reset() {
    if (engine_) engine_->unpin();
    engine_ = nullptr;
}

EnginePin pinEngine(std::uint32_t address) {
    return withListedEngine(address, [](DeviceEngine* engine) {
        // The pin is taken while the registry lock is held. Because shutdown unlists under that
        // lock before it waits for pins, no engine can gain a pin after its shutdown has started
        // waiting.
        if (!engine) return EnginePin();
        engine->pin();
        return EnginePin(engine);
    });
}

void DeviceEngine::pin() {
    std::lock_guard<std::mutex> guard(pinMutex_);
    ++pins_;
}

void DeviceEngine::unpin() {
    std::lock_guard<std::mutex> guard(pinMutex_);
    // The last unpin wakes shutdown, which waits for pins_ to reach zero.
    if (--pins_ == 0) pinReleased_.notify_all();
}

DeviceEngine::DeviceEngine(std::uint32_t address, UsbfsHandle usbfs, DeviceIdentity identity)
    : address_(address), identity_(std::move(identity)), usbfs_(std::move(usbfs)) {}

DeviceEngine::~DeviceEngine() { shutdown(); }

UsbfsHandle DeviceEngine::usbfs() const {
    std::lock_guard<std::mutex> guard(handleMutex_);
    return usbfs_;
}

void DeviceEngine::replaceUsbfs(UsbfsHandle handle) {
    // previous is declared before the guard, so it is destroyed after the lock is released, and
    // dropping the old descriptor happens outside handleMutex_.
    UsbfsHandle previous;
    std::lock_guard<std::mutex> guard(handleMutex_);
    previous = std::move(usbfs_);
    usbfs_ = std::move(handle);
}

std::chrono::steady_clock::time_point DeviceEngine::lastOpTime() const {
    // The last op time is kept as a nanosecond count from the steady clock's epoch in an atomic,
    // so it can be read without a lock.
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(lastOpTimeNs_.load(std::memory_order_acquire)));
}

int DeviceEngine::startOpThread() {
    {
        std::lock_guard<std::mutex> guard(detail::engineRegistryMutex());
        if (!listed_) detail::listEngineLocked(this);
    }
    char name[16];
    // The 16-byte buffer truncates long thread names such as "op" followed by a large address.
    std::snprintf(name, sizeof(name), "op%u", address_);
    return opThread_.start(name, [this] { deviceOpThread(); });
}

int DeviceEngine::startReaper() {
    reaperStop_.store(false, std::memory_order_release);
    reaperUsbfs_ = usbfs();
    // Without a descriptor no reaper is started, and this still counts as success.
    if (!reaperUsbfs_) return 0;
    {
        std::lock_guard<std::mutex> guard(reaperExitMutex_);
        // reaperRunning_ is set before the thread starts, so a stopReaper that runs straight after
        // still waits for the thread.
        reaperRunning_ = true;
    }
    listControlDeadlines(*this);
    char name[16];
    std::snprintf(name, sizeof(name), "rt%u", address_);
    const int rc = reaperThread_.start(name, [this] {
        urbReaperThread(reaperUsbfs_);
        std::lock_guard<std::mutex> guard(reaperExitMutex_);
        reaperRunning_ = false;
        reaperExited_.notify_all();
    });
    // If the thread cannot start, the deadline listing and the running flag are undone so the
    // engine is left as though no reaper had started.
    if (rc != 0) {
        unlistControlDeadlines(*this);
        std::lock_guard<std::mutex> guard(reaperExitMutex_);
        reaperRunning_ = false;
    }
    return rc;
}

void DeviceEngine::stopReaper() {
    unlistControlDeadlines(*this);
    reaperStop_.store(true, std::memory_order_release);
    // With no reaper descriptor no reaper was started, so only the join remains.
    if (reaperUsbfs_) {
        // A wake that reaches the reaper just before it enters the reap is
        // lost, so it is sent again until the reaper has ended.
        constexpr auto kWakeAgainAfter = std::chrono::milliseconds(50);
        std::unique_lock<std::mutex> lock(reaperExitMutex_);
        while (reaperRunning_) {
            reaperUsbfs_->interruptReap();
            reaperExited_.wait_for(lock, kWakeAgainAfter);
        }
    }
    reaperThread_.join();
    reaperUsbfs_.reset();
}

int DeviceEngine::startWorkers() {
    // The completion thread starts only after the reaper has started successfully.
    if (int rc = startReaper(); rc != 0) return rc;
    return completionThread_.start("", [this] { deviceCompletionThread(); });
}

void DeviceEngine::removeInFlight(const usbdevfs_urb* urb) {
    inFlight_.withLock([urb](auto& items) {
        items.erase(std::remove_if(items.begin(), items.end(), [urb](const InFlightUrb& e) { return e.urb == urb; }),
                    items.end());
    });
}

std::vector<usbdevfs_urb*> DeviceEngine::inFlightOn(std::uint8_t endpoint) {
    // Only the URB pointers are copied out, under the list's lock.
    return inFlight_.withLock([endpoint](auto& items) {
        std::vector<usbdevfs_urb*> found;
        for (const InFlightUrb& entry : items) {
            if (entry.urb->endpoint == endpoint) found.push_back(entry.urb);
        }
        return found;
    });
}

std::vector<usbdevfs_urb*> DeviceEngine::inFlightAll() {
    return inFlight_.withLock([](auto& items) {
        std::vector<usbdevfs_urb*> found;
        for (const InFlightUrb& entry : items) found.push_back(entry.urb);
        return found;
    });
}

void DeviceEngine::handToCompletionWorker(std::unique_ptr<TransferCompletion> completion) {
    completionQueue_.push(std::move(completion));
}

void DeviceEngine::deviceCompletionThread() {
    for (;;) {
        std::unique_ptr<TransferCompletion> completion = completionQueue_.pop();
        // A null entry is the stop marker pushed by shutdown.
        if (!completion) return;
        completeTransfer(std::move(completion));
    }
}

void DeviceEngine::failLeftoverUrbs() {
    std::vector<InFlightUrb> leftovers = inFlight_.withLock([](auto& items) {
        // The whole list is taken in one step, so the reaper and this code never both own an
        // entry.
        std::vector<InFlightUrb> taken(items.begin(), items.end());
        items.clear();
        return taken;
    });
    if (leftovers.empty()) return;
    logWarning("Warning, unbinding device at %s with %u outstanding in-flight URBs", identity_.sysfsPath.c_str(),
               static_cast<unsigned>(leftovers.size()));
    // Nothing reaps these any more, so the kernel never writes into them again.
    for (InFlightUrb& entry : leftovers) {
        // The context is freed here. outstanding counts a transfer's unfinished URBs, and
        // fetch_sub returns the value before the decrement. For example, with 3 outstanding, the
        // third leftover sees 1 and completes the transfer.
        std::unique_ptr<UrbContext> context(entry.context);
        TransferCompletion* completion = context->completion;
        completion->discardedAsGone.store(true, std::memory_order_release);
        if (completion->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            completeTransfer(std::unique_ptr<TransferCompletion>(completion));
        }
    }
}

void DeviceEngine::shutdown() {
    if (shutDown_) return;
    // A second call, such as the destructor after shutdownAllDeviceEngines, does nothing.
    shutDown_ = true;
    {
        std::lock_guard<std::mutex> guard(detail::engineRegistryMutex());
        // The engine is unlisted first so no new pin can be taken; then shutdown waits for the
        // pins already held.
        detail::unlistEngineLocked(this);
    }
    {
        std::unique_lock<std::mutex> lock(pinMutex_);
        pinReleased_.wait(lock, [this] { return pins_ == 0; });
    }
    // From here on the op thread finds no descriptor: what it still runs ends with -19.
    UsbfsHandle usbfs = takeUsbfs();
    if (opThread_.joinable()) {
        opQueue_.pushStop();
        opThread_.join();
    }
    // The queue may hold null stop markers, so only real ops are counted.
    std::size_t behind = opQueue_.withLock([](auto& items) {
        std::size_t count = 0;
        for (auto& op : items) count += op != nullptr;
        return count;
    });
    if (behind > 0) logWarning("Warning, device being removed with ops outstanding");
    failQueuedOps();

    // The URBs are discarded while the reaper still runs, so their cancelled completions come back
    // through it before it is stopped.
    discardInFlight(usbfs, "device removed");
    awaitInFlightReaped();
    stopReaper();
    if (completionThread_.joinable()) {
        // The completion thread is given time to finish what is queued before the stop marker is
        // pushed.
        completionQueue_.waitDrained();
        completionQueue_.pushStop();
        completionThread_.join();
    }
    for (;;) {
        // Anything left after the completion thread ends is completed here, one entry at a time,
        // until the queue is empty.
        std::unique_ptr<TransferCompletion> completion = completionQueue_.withLock([](auto& items) {
            std::unique_ptr<TransferCompletion> first;
            if (!items.empty()) {
                first = std::move(items.front());
                items.pop_front();
            }
            return first;
        });
        if (completion) completeTransfer(std::move(completion));
        if (completionQueue_.empty()) break;
    }
    failLeftoverUrbs();
}

void DeviceEngine::failQueuedOps() {
    for (;;) {
        // Ops are popped one at a time under the queue's lock and failed outside it. Null stop
        // markers are skipped and are not counted in opsUnfinished_.
        std::unique_ptr<DeviceOp> op = opQueue_.withLock([](auto& items) {
            std::unique_ptr<DeviceOp> first;
            if (!items.empty()) {
                first = std::move(items.front());
                items.pop_front();
            }
            return first;
        });
        if (op) {
            opsUnfinished_.fetch_sub(1, std::memory_order_acq_rel);
            failDeviceOpNoDevice(std::move(op));
        }
        if (opQueue_.empty()) break;
    }
}

void DeviceEngine::discardInFlight(const UsbfsHandle& usbfs, const char* reason, std::uint64_t binding) {
    if (!usbfs) return;
    // Marked under the list's lock, while the entries (and so their transfers) still exist.
    std::vector<usbdevfs_urb*> urbs = inFlight_.withLock([binding](auto& items) {
        std::vector<usbdevfs_urb*> found;
        for (const InFlightUrb& entry : items) {
            TransferCompletion* completion = entry.context->completion;
            if (binding != 0 && completion->admittedBinding != binding) continue;
            completion->discardedAsGone.store(true, std::memory_order_release);
            found.push_back(entry.urb);
        }
        return found;
    });
    // The discard requests run outside the list's lock. Each cancelled URB comes back through the
    // reaper.
    for (usbdevfs_urb* urb : urbs) {
        if (usbfs->ioctl(USBDEVFS_DISCARDURB, urb) != 0) logUrbDiscardError(address_, urb, reason);
    }
}

void DeviceEngine::admitBinding(std::uint64_t binding) {
    std::lock_guard<std::mutex> submitting(submitMutex_);
    admittedBinding_ = binding;
}

std::vector<std::unique_ptr<DeviceOp>> DeviceEngine::takeQueuedOpsOf(std::uint64_t binding) {
    return opQueue_.withLock([binding](auto& items) {
        std::vector<std::unique_ptr<DeviceOp>> taken;
        for (auto it = items.begin(); it != items.end();) {
            if (*it && (*it)->admittedBinding == binding) {
                taken.push_back(std::move(*it));
                it = items.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    });
}

void DeviceEngine::endBinding(std::uint64_t binding) {
    if (binding == 0) return;
    std::vector<std::unique_ptr<DeviceOp>> refused;
    {
        std::lock_guard<std::mutex> submitting(submitMutex_);
        // Holding submitMutex_ keeps a new submission from slipping in while the binding's queued
        // ops are taken and its in-flight URBs are discarded. A newer binding already admitted is
        // kept.
        if (admittedBinding_ == binding) admittedBinding_ = 0;
        refused = takeQueuedOpsOf(binding);
        // opsUnfinished_ drops by the number of ops taken.
        opsUnfinished_.fetch_sub(refused.size(), std::memory_order_acq_rel);
        discardInFlight(usbfs(), "device released", binding);
    }
    // The refused ops fail after submitMutex_ is released, so their callbacks run without that
    // lock.
    for (std::unique_ptr<DeviceOp>& op : refused) failDeviceOpNoDevice(std::move(op));
}

void DeviceEngine::awaitInFlightReaped() {
    if (!reaperThread_.joinable()) return;
    // The discarded URBs come back through the reaper; give it a short while.
    for (int waitMs : {100, 250}) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!inFlight_.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (inFlight_.empty()) break;
    }
}

UsbfsHandle DeviceEngine::takeUsbfs() {
    // Waits for a transfer whose URBs are going out: afterwards every URB
    // submitted is in the in-flight list and later transfers find no descriptor.
    std::lock_guard<std::mutex> submitting(submitMutex_);
    std::lock_guard<std::mutex> guard(handleMutex_);
    return std::move(usbfs_);
}

void DeviceEngine::releaseUsbfs() {
    // handOverMutex_ keeps a release and an adopt from running at the same time.
    std::lock_guard<std::mutex> handingOver(handOverMutex_);
    UsbfsHandle usbfs = takeUsbfs();
    failQueuedOps();
    // Nothing reaches the device the kernel's drivers get back once this returns.
    awaitOpUnderWay();
    // The discard happens after the op under way has finished, so that op cannot submit again once
    // the URBs are discarded.
    discardInFlight(usbfs, "device passed to kernel");
    awaitInFlightReaped();
    if (reaperThread_.joinable()) stopReaper();
    // Whatever the reaper did not return before it stopped is completed here as gone.
    failLeftoverUrbs();
}

void DeviceEngine::adoptUsbfs(UsbfsHandle handle) {
    std::lock_guard<std::mutex> handingOver(handOverMutex_);
    replaceUsbfs(std::move(handle));
    // The reaper is restarted with the new descriptor unless the engine is shut down or a reaper
    // is still running.
    if (!shutDown_ && !reaperThread_.joinable()) startReaper();
}

std::unique_ptr<DeviceEngine> makeDeviceEngine(ManagedDevice& record) {
    DeviceIdentity identity;
    identity.vendorId = record.idVendor;
    identity.productId = record.idProduct;
    identity.product = record.product;
    identity.sysfsPath = record.sysfsPath;
    if (record.descriptors) {
        // The engine keeps its own copy of the record's descriptor bytes, and the usbfs handle is
        // moved from the record into the engine.
        identity.descriptors.assign(record.descriptors.get(), record.descriptors.get() + record.descriptorsLength);
    }
    auto engine = std::make_unique<DeviceEngine>(record.address, std::move(record.usbfs),
                                                 std::move(identity));
    engine->bindRecordState(record.configurationValue, record.zeroCopyOk);
    return engine;
}

void shutdownAllDeviceEngines() {
    std::vector<DeviceEngine*> engines;
    {
        std::lock_guard<std::mutex> guard(detail::engineRegistryMutex());
        // A copy of the registry is taken so each shutdown runs without the registry mutex, which
        // shutdown itself locks to unlist the engine.
        engines = detail::registry();
    }
    // Only the process's shutdown calls this, once nothing else removes devices.
    for (DeviceEngine* engine : engines) engine->shutdown();
}

void queueDeviceOp(std::unique_ptr<DeviceOp> op) {
    // Pinned, the engine's shutdown waits for this op to be submitted or queued.
    if (EnginePin engine = pinEngine(op->deviceAddress)) {
        // queuedFlag is set as soon as a listed engine accepts the op, whether it is submitted at
        // once or queued.
        if (op->queuedFlag) *op->queuedFlag = 1;
        if (!engine->submitAtOnce(op)) engine->pushOp(std::move(op));
        return;
    }
    // The shared holder lets the op move into the detached lambda and still be failed here if that
    // thread cannot start.
    auto holder = std::make_shared<std::unique_ptr<DeviceOp>>(std::move(op));
    if (Thread::detach("", [holder] { failDeviceOpNoDevice(std::move(*holder)); }) != 0) {
        failDeviceOpNoDevice(std::move(*holder));
    }
}

void completeSyncDeviceOp(std::int32_t result, SyncOpWait& wait) {
    // done is set under the mutex, so a waiter can never check it and then miss the notification.
    std::lock_guard<std::mutex> guard(wait.mutex);
    wait.done = true;
    wait.result = result;
    wait.condition.notify_one();
}

std::int32_t runDeviceOpSync(std::unique_ptr<DeviceOp> op) {
    // The wait state is shared with the op's callback, so it outlives this frame however the op
    // ends.
    auto wait = std::make_shared<SyncOpWait>();
    op->userData = wait;
    op->simpleCallback = [](std::int32_t result, UserData userData) {
        completeSyncDeviceOp(result, *std::static_pointer_cast<SyncOpWait>(userData));
    };
    queueDeviceOp(std::move(op));
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The call blocks until the op's callback runs; there is no time-out.
    wait->condition.wait(lock, [&wait] { return wait->done; });
    return wait->result;
}

}  // namespace tavlink
