/*
 * Shared setup for device engine tests: EngineTest runs a DeviceEngine at address 114 on a
 * simulated usbfs node and builds bulk and control ops for it. SetUp sets small URB limits and a
 * control timeout, and starts the fail worker before the engine's op thread and workers. Results
 * records every callback under one mutex, keyed by an id the test picks, and wakes waiters through
 * a condition variable. opThreadBlocker lets a test hold the op thread so later ops stay queued.
 */
#pragma once
// A device engine on a simulated usbfs node, and a collector of transfer callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "tests/support/simulated_usb_device.h"
#include "usb/device_engine.h"
#include "usb/transfer_completion.h"
#include "usb/urb_limits.h"

namespace tavlink::test {

// Keeps the values of the latest callback for an id plus how many calls came; a later call
// overwrites the values.
struct TransferResult {
    int calls = 0;
    std::int32_t status = 0;
    std::uint32_t length = 0;
    std::int16_t errors = 0;
    std::int32_t startFrame = 0;
    std::uint16_t connection = 0;
};

class Results {
public:
    TransferCallback transfer(int id) {
        // The callback captures this, so Results must outlive any op holding it; EngineTest resets
        // the engine in TearDown, before its members go.
        return [this, id](UserData, std::int32_t status, std::uint32_t length, std::int16_t errors,
                          std::int32_t startFrame, std::uint16_t connection) {
            std::lock_guard<std::mutex> guard(mutex_);
            TransferResult& result = results_[id];
            ++result.calls;
            result.status = status;
            result.length = length;
            result.errors = errors;
            result.startFrame = startFrame;
            result.connection = connection;
            ++total_;
            // Wakes both waitFor and waitForCall, which wait on the same condition.
            changed_.notify_all();
        };
    }
    SimpleCallback simple(int id) {
        // Simple and streams callbacks only set status and connection; length, errors and
        // startFrame keep earlier values, 0 on a first call.
        return [this, id](std::int32_t status, UserData) { record(id, status); };
    }
    StreamsCallback streams(int id) {
        return [this, id](UserData, std::int32_t status, std::uint16_t connection) {
            record(id, status, connection);
        };
    }
    bool waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts calls over all ids: one call on id 1 and one on id 2 make waitFor(2) true. Gives
        // false on timeout.
        return changed_.wait_for(lock, timeout, [&] { return total_ >= count; });
    }
    bool waitForCall(int id, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Indexing inserts a zeroed entry for an id not seen yet, which is harmless under the
        // lock.
        return changed_.wait_for(lock, timeout, [&] { return results_[id].calls > 0; });
    }
    TransferResult get(int id) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Returns a copy; an id never called gives calls 0 and zero fields.
        return results_[id];
    }
    std::size_t total() {
        std::lock_guard<std::mutex> guard(mutex_);
        return total_;
    }

private:
    void record(int id, std::int32_t status, std::uint16_t connection = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        TransferResult& result = results_[id];
        ++result.calls;
        result.status = status;
        result.connection = connection;
        ++total_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, TransferResult> results_;
    std::size_t total_ = 0;
};

// An op whose completion holds the device's op thread until the test unlocks
// `gate`, so that the ops after it stay queued; *started, if given, is set
// once the op thread got there.
inline std::unique_ptr<DeviceOp> opThreadBlocker(std::uint32_t address, std::mutex& gate,
                                                 std::atomic<bool>* started = nullptr) {
    auto blocker = std::make_unique<DeviceOp>();
    blocker->deviceAddress = address;
    blocker->kind = kOpAbortEndpoint;
    // The callback blocks on gate: if the test holds gate before the op runs, the op thread waits
    // here until the test unlocks. gate is held by reference, so it must outlive the op's
    // completion.
    blocker->simpleCallback = [&gate, started](std::int32_t, UserData) {
        if (started) started->store(true);
        std::lock_guard<std::mutex> wait(gate);
    };
    return blocker;
}

class EngineTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kAddress = 114;

    void SetUp() override {
        // Small URB sizes make transfers in these tests split into several URBs after little data.
        setUrbSizeLimits(kSmallUrbSize, kSmallIsoUrbSize);
        setControlTimeoutSeconds(3);
        ASSERT_EQ(startFailWorker(), 0);
        device = SimulatedUsbDevice::create();
        startEngine(device->open());
    }

    // The engine on `usbfs` (the device's node, or a layer of the test's over it).
    void startEngine(UsbfsHandle usbfs) {
        // The old engine is destroyed first, so two engines never exist together for address 114.
        engine.reset();
        DeviceIdentity identity;
        identity.vendorId = 0x1234;
        identity.productId = 0x5678;
        identity.product = "Simulated";
        identity.sysfsPath = "/sys/devices/sim/1-1.4";
        // A standard 18-byte USB device descriptor; bytes 8 to 11 hold 0x1234 and 0x5678
        // little-endian, matching vendorId and productId above.
        identity.descriptors = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
        engine = std::make_unique<DeviceEngine>(kAddress, std::move(usbfs), identity);
        // The op thread starts before the workers; each start must return 0.
        ASSERT_EQ(engine->startOpThread(), 0);
        ASSERT_EQ(engine->startWorkers(), 0);
    }

    void TearDown() override {
        // The engine goes before the URB workers are stopped.
        engine.reset();
        stopUrbWorkers();
    }

    std::unique_ptr<DeviceOp> bulkOp(std::uint8_t endpoint, std::uint32_t length, std::uint8_t* buffer,
                                     TransferCallback callback) {
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kOpBulkTransfer;
        op->endpoint = endpoint;
        op->urbType = USBDEVFS_URB_TYPE_BULK;
        op->bulkLength = length;
        (endpoint & 0x80 ? op->bulkInBuffer : op->bulkOutBuffer) = buffer;
        op->connectionId = 9;
        op->bulkCallback = std::move(callback);
        return op;
    }

    std::unique_ptr<DeviceOp> controlOp(const std::array<std::uint8_t, 8>& setup, std::uint8_t* data,
                                        TransferCallback callback) {
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kOpControlTransfer;
        std::copy(setup.begin(), setup.end(), op->setup);
        (setup[0] & 0x80 ? op->controlInBuffer : op->controlOutBuffer) = data;
        op->connectionId = 9;
        op->controlCallback = std::move(callback);
        return op;
    }

    std::shared_ptr<SimulatedUsbDevice> device;
    std::unique_ptr<DeviceEngine> engine;
    Results results;
};

}  // namespace tavlink::test
