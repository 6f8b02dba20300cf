// A device handed back to the kernel gives its descriptor up and takes a new
// one: what was open is answered once, and the engine serves again after.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/usb/engine_fixture.h"

namespace tavlink::test {
namespace {

TEST_F(EngineTest, ReleasingTheDescriptorAnswersInFlightAndQueuedWorkOnce) {
    // The 40000-byte IN is expected to go out as three URBs, hence waitPending(3) here and the
    // three DISCARDURB calls checked later.
    std::vector<std::uint8_t> in(40000), out(100), later(100);
    // Holds the op thread so the next ops stay queued.
    std::mutex gate;
    // Unlocked only after the hand-back has finished, so transfers 2 to 4 are still queued when
    // the descriptor is given up.
    std::unique_lock<std::mutex> hold(gate);
    queueDeviceOp(bulkOp(0x81, 40000, in.data(), results.transfer(1)));
    ASSERT_TRUE(device->waitPending(3));
    std::atomic<bool> blocking{false};
    queueDeviceOp(opThreadBlocker(kAddress, gate, &blocking));
    for (int id = 2; id <= 4; ++id) queueDeviceOp(bulkOp(0x02, 100, out.data(), results.transfer(id)));
    while (!blocking.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // releaseUsbfs runs on its own thread while the op thread is stalled. The loop below waits
    // until the engine has dropped its handle, and only then joins.
    std::thread releaser([this] { engine->releaseUsbfs(); });
    while (engine->usbfs()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    releaser.join();
    hold.unlock();
    ASSERT_TRUE(results.waitFor(4));
    TransferResult inFlight = results.get(1);
    EXPECT_EQ(inFlight.calls, 1);
    // -19 is -ENODEV.
    EXPECT_EQ(inFlight.status, -19) << "discarded by the hand-back, not by the client";
    for (int id = 2; id <= 4; ++id) {
        EXPECT_EQ(results.get(id).calls, 1) << id;
        EXPECT_EQ(results.get(id).status, -19) << id;
    }
    // One discard for each in-flight URB of transfer 1. The queued transfers never reached the
    // kernel.
    EXPECT_EQ(device->callCount(USBDEVFS_DISCARDURB), 3u);
    EXPECT_EQ(device->openFiles(), 0);

    // A fresh descriptor from the same simulated device. completeEverySubmission lets the next URB
    // succeed, so transfer 5 shows the engine serving again.
    engine->adoptUsbfs(device->open());
    device->completeEverySubmission();
    queueDeviceOp(bulkOp(0x02, 100, later.data(), results.transfer(5)));
    ASSERT_TRUE(results.waitFor(5));
    EXPECT_EQ(results.get(5).status, 0);
    EXPECT_EQ(results.get(5).length, 100u);
    // Five answers in all means none of the earlier transfers was answered twice.
    EXPECT_EQ(results.total(), 5u);
}

// A usbfs node whose next URB submission waits, outside the device's own
// lock, until the test lets it through.
class LatchedSubmitUsbfs final : public UsbfsFile {
public:
    explicit LatchedSubmitUsbfs(UsbfsHandle inner) : inner_(std::move(inner)) {}
    // Only the first SUBMITURB after arm() is held; every other request, and every later
    // submission, passes straight to inner_. The wait on changed_ releases mutex_, so arm,
    // waitHeld and letGo can still run while a submission is held.
    int ioctl(unsigned long request, void* argument) override {
        if (request == USBDEVFS_SUBMITURB) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Cleared on the spot, so each arm() holds exactly one submission.
            if (armed_) {
                armed_ = false;
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !held_; });
            }
        }
        return inner_->ioctl(request, argument);
    }
    int reap(usbdevfs_urb** urb) override { return inner_->reap(urb); }
    void interruptReap() override { inner_->interruptReap(); }
    void* mapMemory(std::size_t length) override { return inner_->mapMemory(length); }

    void arm() {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = true;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives up after 20 seconds and returns false, so a submission that never comes fails the
        // test instead of hanging it.
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
    }
    void letGo() {
        std::lock_guard<std::mutex> guard(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    UsbfsHandle inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
};

TEST_F(EngineTest, HandBackWaitsForASubmissionUnderWayAndAnswersItOnce) {
    struct Case {
        const char* name;
        int submitError;  // 0: the submission goes through
        std::int32_t status;
        bool queued;  // submitted by the op thread, else at once by the requesting thread
    } cases[] = {
        {"submitted, then discarded by the hand-back", 0, -19, false},
        {"refused by the kernel", EIO, -EIO, false},
        {"queued, submitted, then discarded by the hand-back", 0, -19, true},
        {"queued, refused by the kernel", EIO, -EIO, true},
    };
    // Taken before the loop, because each case resets engine.
    const DeviceIdentity identity = engine->identity();
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh device and engine, so a URB held or discarded in the previous
        // case cannot carry over.
        engine.reset();
        device = SimulatedUsbDevice::create();
        auto usbfs = std::make_shared<LatchedSubmitUsbfs>(device->open());
        engine = std::make_unique<DeviceEngine>(kAddress, usbfs, identity);
        ASSERT_EQ(engine->startOpThread(), 0);
        ASSERT_EQ(engine->startWorkers(), 0);
        // The kernel will refuse the held submission with EIO once it is let go.
        if (c.submitError) device->failNext(USBDEVFS_SUBMITURB, c.submitError);
        usbfs->arm();
        std::vector<std::uint8_t> in(64, 0xEE);
        // ++id gives each case its own result slot. Results build up across cases, so waitFor(id)
        // waits for this case's answer.
        auto transfer = bulkOp(0x81, 64, in.data(), results.transfer(++id));
        std::thread requester;
        std::mutex gate;
        if (c.queued) {
            // Behind an op that holds the op thread until the transfer is queued.
            std::unique_lock<std::mutex> hold(gate);
            queueDeviceOp(opThreadBlocker(kAddress, gate));
            queueDeviceOp(std::move(transfer));
            hold.unlock();
            ASSERT_TRUE(usbfs->waitHeld());
        } else {
            requester = std::thread([&transfer] { queueDeviceOp(std::move(transfer)); });
            // On timeout the latch is released and the requester joined before failing. A joinable
            // std::thread destroyed at the end of the scope would terminate the process.
            if (!usbfs->waitHeld()) {
                usbfs->letGo();
                requester.join();
                FAIL() << "no submission got under way";
            }
        }

        std::atomic<bool> handedBack{false};
        std::thread releaser([this, &handedBack] {
            engine->releaseUsbfs();
            handedBack.store(true);
        });
        // The hand-back must not get ahead of the submission it cannot see yet.
        for (int i = 0; i < 30 && !handedBack.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A grace period of up to 30 × 10 ms = 300 ms; the hand-back must still be waiting when it
        // ends.
        EXPECT_FALSE(handedBack.load()) << "the hand-back finished while a URB was being submitted";
        usbfs->letGo();
        releaser.join();
        if (requester.joinable()) requester.join();
        ASSERT_TRUE(results.waitFor(static_cast<std::size_t>(id), std::chrono::seconds(10)));
        TransferResult result = results.get(id);
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.length, 0u);
        // The IN buffer started as 0xEE, so all zeros shows the engine cleared it even though no
        // data arrived.
        EXPECT_EQ(in, std::vector<std::uint8_t>(64, 0)) << "no stale bytes in the IN area";
        EXPECT_TRUE(device->pending().empty());
    }
}

TEST_F(EngineTest, WithoutANewDescriptorEveryLaterOpFails) {
    engine->releaseUsbfs();
    // With nullptr adopted the engine has no descriptor at all. The test expects a queued op to be
    // answered with -19 (-ENODEV) and no file left open.
    engine->adoptUsbfs(nullptr);
    std::vector<std::uint8_t> out(10);
    queueDeviceOp(bulkOp(0x02, 10, out.data(), results.transfer(1)));
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.get(1).status, -19);
    EXPECT_EQ(device->openFiles(), 0);
}

}  // namespace
}  // namespace tavlink::test
