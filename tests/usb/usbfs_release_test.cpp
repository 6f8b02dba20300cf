// A device handed back to the kernel gives its descriptor up and takes a new
// one: what was open is answered once, and the engine serves again after.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/usb/engine_fixture.h"

namespace tavlink::test {
namespace {

TEST_F(EngineTest, ReleasingTheDescriptorAnswersInFlightAndQueuedWorkOnce) {
    std::vector<std::uint8_t> in(40000), out(100), later(100);
    // Holds the op thread so the next ops stay queued.
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    queueDeviceOp(bulkOp(0x81, 40000, in.data(), results.transfer(1)));
    ASSERT_TRUE(device->waitPending(3));
    auto blocker = std::make_unique<DeviceOp>();
    blocker->deviceAddress = kAddress;
    blocker->kind = kOpAbortEndpoint;
    std::atomic<bool> blocking{false};
    blocker->simpleCallback = [&gate, &blocking](std::int32_t, UserData) {
        blocking.store(true);
        std::lock_guard<std::mutex> wait(gate);
    };
    queueDeviceOp(std::move(blocker));
    for (int id = 2; id <= 4; ++id) queueDeviceOp(bulkOp(0x02, 100, out.data(), results.transfer(id)));
    while (!blocking.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::thread releaser([this] { engine->releaseUsbfs(); });
    while (engine->usbfs()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    releaser.join();
    hold.unlock();
    ASSERT_TRUE(results.waitFor(4));
    TransferResult inFlight = results.get(1);
    EXPECT_EQ(inFlight.calls, 1);
    EXPECT_TRUE(inFlight.status == -ENOENT || inFlight.status == -19) << inFlight.status;
    for (int id = 2; id <= 4; ++id) {
        EXPECT_EQ(results.get(id).calls, 1) << id;
        EXPECT_EQ(results.get(id).status, -19) << id;
    }
    EXPECT_EQ(device->callCount(USBDEVFS_DISCARDURB), 3u);
    EXPECT_EQ(device->openFiles(), 0);

    engine->adoptUsbfs(device->open());
    device->setResponder([](const usbdevfs_urb&) { return SimulatedUsbDevice::Completion{}; });
    queueDeviceOp(bulkOp(0x02, 100, later.data(), results.transfer(5)));
    ASSERT_TRUE(results.waitFor(5));
    EXPECT_EQ(results.get(5).status, 0);
    EXPECT_EQ(results.get(5).length, 100u);
    EXPECT_EQ(results.total(), 5u);
}

TEST_F(EngineTest, WithoutANewDescriptorEveryLaterOpFails) {
    engine->releaseUsbfs();
    engine->adoptUsbfs(nullptr);
    std::vector<std::uint8_t> out(10);
    queueDeviceOp(bulkOp(0x02, 10, out.data(), results.transfer(1)));
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.get(1).status, -19);
    EXPECT_EQ(device->openFiles(), 0);
}

}  // namespace
}  // namespace tavlink::test
