/*
 * Tests the device control calls (reset, set configuration, clear halt, endpoint reset, capture
 * and reset-and-restore) against a simulated device from EngineTest. The fixture loads a fresh
 * config.ini for each case and installs a hook environment that forwards configuration changes to
 * the real syncSetConfig and records texts sent to clients. deviceCalls() reduces the device's
 * ioctl log to the requests that hold, reset or configure it, in order, so each test compares that
 * sequence with what it expects. Hook results read as 1 when a hook took the action over, -1 when
 * the action was refused, and 0 when it was left to the device.
 */
#include "usb/device_control.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "tests/support/temp_dir.h"
#include "tests/usb/engine_fixture.h"

namespace tavlink::test {
namespace {

using Call = SimulatedUsbDevice::Call;

// The hooks' view of the USB layer, as the daemon wires it.
class UsbHookEnvironment : public HookEnvironment {
public:
    int syncSetConfig(std::uint32_t address, int configuration) override {
        // Lets a hook's configuration change go through the same USB path the tests call directly.
        return tavlink::syncSetConfig(address, configuration);
    }
    void sendUserText(std::uint16_t connectionId, std::string_view text) override {
        // Texts are appended under the mutex. The tests read them only after the calls under test
        // have returned.
        std::lock_guard<std::mutex> guard(mutex);
        texts.emplace_back(connectionId, std::string(text));
    }
    std::mutex mutex;
    std::vector<std::pair<std::uint16_t, std::string>> texts;
};

class DeviceControlTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // An empty config first, so no hook from an earlier test stays active.
        configure("");
        setHookEnvironment(&environment);
    }
    void TearDown() override {
        EngineTest::TearDown();
        // The environment is unhooked only after the engine fixture is torn down, so any late hook
        // call still finds it alive.
        setHookEnvironment(nullptr);
    }
    void configure(const std::string& text) {
        writeFile(dir.file("config.ini"), text);
        // loadConfig is expected to return 1 on success.
        ASSERT_EQ(configStore().loadConfig(dir.file("config.ini").c_str(), false), 1);
    }
    // The calls that hold, reset or configure the device, in order.
    std::vector<std::pair<unsigned long, long>> deviceCalls() {
        std::vector<std::pair<unsigned long, long>> found;
        for (const Call& call : device->calls()) {
            switch (call.request) {
            case USBDEVFS_RELEASEINTERFACE:
            case USBDEVFS_DISCONNECT_CLAIM:
            case USBDEVFS_RESET:
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL:
            case USBDEVFS_DISCARDURB:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
                // Each request is kept with its value, for example an interface number or an
                // endpoint address.
                found.emplace_back(call.request, call.value);
                break;
            default:
                break;
            }
        }
        return found;
    }

    TempDir dir;
    UsbHookEnvironment environment;
};

constexpr unsigned long kRelease = USBDEVFS_RELEASEINTERFACE;
constexpr unsigned long kClaim = USBDEVFS_DISCONNECT_CLAIM;
constexpr unsigned long kReset = USBDEVFS_RESET;
constexpr unsigned long kSetConfig = USBDEVFS_SETCONFIGURATION;

TEST_F(DeviceControlTest, ResetReleasesTheInterfacesResetsAndClaimsThemBack) {
    device->setInterfaces(2);
    EXPECT_EQ(resetDevice(kAddress), 0);
    // Interfaces 0 through 2 are released, the device is reset, then all three are claimed back in
    // the same order.
    std::vector<std::pair<unsigned long, long>> expected = {{kRelease, 0}, {kRelease, 1}, {kRelease, 2}, {kReset, 0},
                                                            {kClaim, 0},   {kClaim, 1},   {kClaim, 2}};
    EXPECT_EQ(deviceCalls(), expected);
}

TEST_F(DeviceControlTest, ResetAndConfigurationRetryOnceWhenBusy) {
    struct Case {
        bool reset;
        int error;
        int failures;
        int result;
        std::size_t attempts;
    } cases[] = {
        {true, EBUSY, 1, 0, 2},  {true, EBUSY, 2, -1, 2},  {true, EIO, 1, -1, 1},
        {false, EBUSY, 1, 0, 2}, {false, EBUSY, 2, -1, 2}, {false, EIO, 1, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.reset ? "reset " : "set configuration ") << c.error << " x" << c.failures);
        const unsigned long request = c.reset ? kReset : kSetConfig;
        // Counts are taken relative to before, because the device's log keeps growing across
        // cases.
        const std::size_t before = device->callCount(request);
        device->failNext(request, c.error, c.failures);
        int result = c.reset ? resetDevice(kAddress) : syncSetConfig(kAddress, 1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(device->callCount(request) - before, c.attempts);
    }
}

TEST_F(DeviceControlTest, ConfigurationValueFollowsEveryChangeEvenAFailedOne) {
    EXPECT_EQ(syncSetConfig(kAddress, -1), 0);
    // A request for -1 is expected to read back as 255, and to end with interface 1 claimed again.
    EXPECT_EQ(engine->configurationValue(), 255);
    EXPECT_EQ(deviceCalls().back(), (std::pair<unsigned long, long>{kClaim, 1}));
    device->failNext(kSetConfig, EINVAL);
    EXPECT_EQ(syncSetConfig(kAddress, 3), -1);
    // The stored value follows the request even though the device refused it.
    EXPECT_EQ(engine->configurationValue(), 3);
}

TEST_F(DeviceControlTest, EventHooksTakeOverOrRefuseTheAction) {
    struct Case {
        const char* config;
        int reset, resetEp, clearHalt, setConfig;
    } cases[] = {
        {"onReset=true\nonResetEp=true\nonClearHalt=true\nonSetConfiguration=true\n", 1, 1, 1, 1},
        // A remap that cannot be parsed fails the hook, and so the action.
        {"onReset=sh /x/bConfigurationValue\nonResetEp=sh /x/bConfigurationValue\n"
         "onClearHalt=sh /x/bConfigurationValue\nonSetConfiguration=sh /x/bConfigurationValue\n",
         -1, -1, -1, -1},
        {"onReset.1234=true\n", 1, 0, 0, 0},
        {"onReset.1234.9999=true\n", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        const std::size_t before = device->calls().size();
        EXPECT_EQ(resetDevice(kAddress), c.reset);
        EXPECT_EQ(resetEndpoint(kAddress, 0x81), c.resetEp);
        EXPECT_EQ(clearHaltWithHook(kAddress, 0x81), c.clearHalt);
        EXPECT_EQ(syncSetConfig(kAddress, 1), c.setConfig);
        // Only when every action was decided by a hook (nonzero) must the device see no new calls.
        if (c.reset != 0 && c.resetEp != 0 && c.clearHalt != 0 && c.setConfig != 0) {
            EXPECT_EQ(device->calls().size(), before) << "a hook that decided leaves the device alone";
        }
    }
}

TEST_F(DeviceControlTest, ConfigurationRemapInItsOwnHookSetsTheConfigurationOnce) {
    configure("onSetConfiguration=echo 2 > /sys/bus/usb/devices/1-1.4/bConfigurationValue\n");
    // The hook's own write to bConfigurationValue sets configuration 2 with a single
    // SETCONFIGURATION. The call then reports 1, meaning the hook handled it.
    EXPECT_EQ(syncSetConfig(kAddress, 1), 1);
    EXPECT_EQ(device->callCount(kSetConfig), 1u);
    EXPECT_EQ(device->calls().back().request, kClaim);
    EXPECT_EQ(engine->configurationValue(), 2);
}

TEST_F(DeviceControlTest, ClearHaltDiscardsTheEndpointsUrbsFirst) {
    std::vector<std::uint8_t> in(64);
    queueDeviceOp(bulkOp(0x81, 64, in.data(), results.transfer(1)));
    ASSERT_TRUE(device->waitPending(1));
    // The pending bulk IN on 0x81 is discarded before the halt is cleared, and it completes with
    // -ENOENT.
    EXPECT_EQ(clearHalt(kAddress, 0x81), 0);
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.get(1).status, -ENOENT);
    // With nothing pending, a second clear issues only CLEAR_HALT.
    EXPECT_EQ(clearHalt(kAddress, 0x81), 0);
    std::vector<std::pair<unsigned long, long>> expected = {
        {USBDEVFS_DISCARDURB, 0}, {USBDEVFS_CLEAR_HALT, 0x81}, {USBDEVFS_CLEAR_HALT, 0x81}};
    EXPECT_EQ(deviceCalls(), expected);
    // An address with no device gives -19, the same code the capture error text calls "No such
    // device".
    EXPECT_EQ(clearHalt(kAddress + 1, 0x81), -19);
}

TEST_F(DeviceControlTest, CaptureDetachesKernelDriversAndResetsThroughTheOpThread) {
    device->setInterfaces(3, {{0, "usbhid"}, {1, "usbfs"}, {2, "snd-usb-audio"}});
    EXPECT_EQ(captureDevice(kAddress, 5), 1);
    std::vector<std::pair<unsigned long, long>> expected;
    // The driver is queried for 16 interface slots. Only interfaces 0 and 2 hold a driver other
    // than usbfs, so only those get the disconnect ioctl.
    for (long i = 0; i < 16; ++i) {
        expected.emplace_back(USBDEVFS_GETDRIVER, i);
        if (i == 0 || i == 2) expected.emplace_back(USBDEVFS_IOCTL, i);
    }
    for (long i = 0; i <= 3; ++i) expected.emplace_back(kRelease, i);
    expected.emplace_back(kReset, 0);
    for (long i = 0; i <= 3; ++i) expected.emplace_back(kClaim, i);
    EXPECT_EQ(deviceCalls(), expected);
    // A successful capture sends no text to the client.
    EXPECT_TRUE(environment.texts.empty());
}

TEST_F(DeviceControlTest, CaptureProbesZeroCopyOnlyWhileItIsSwitchedOn) {
    struct Case {
        const char* config;
        std::uint32_t capabilities;
        bool before, after;
    } cases[] = {
        {"EnableIsoZeroCopy=1\n", USBDEVFS_CAP_MMAP, false, true},
        {"EnableBulkIntZeroCopy=1\n", USBDEVFS_CAP_BULK_CONTINUATION, true, false},
        {"EnableBulkIntZeroCopy=yes\n", USBDEVFS_CAP_MMAP, true, true},
        {"", USBDEVFS_CAP_MMAP, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        device->setCapabilities(c.capabilities);
        engine->setZeroCopyOk(c.before);
        EXPECT_EQ(captureDevice(kAddress, 5), 1);
        EXPECT_EQ(engine->zeroCopyOk(), c.after);
    }
}

TEST_F(DeviceControlTest, FailedCaptureTellsTheClientWhy) {
    device->failNext(kReset, EPERM);
    EXPECT_EQ(captureDevice(kAddress, 5), -1);
    // After shutdown, the engine answers like a missing device.
    engine->shutdown();
    EXPECT_EQ(captureDevice(kAddress, 6), -1);
    // Each failure is reported to the connection that asked, with the error text and code.
    std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {5, "Error \"Operation not permitted\" (-1) trying to use this device."},
        {6, "Error \"No such device\" (-19) trying to use this device."}};
    EXPECT_EQ(environment.texts, expected);
}

TEST_F(DeviceControlTest, ResetAndRestoreSetsTheConfigurationAndAlternateSettings) {
    struct Case {
        std::uint8_t configuration;
        int failConfig;
        int result;
        std::vector<std::pair<unsigned long, long>> calls;
    } cases[] = {
        {0, 0, 0, {{kReset, 0}}},
        {2, 0, 0, {{kReset, 0}, {kSetConfig, 2}, {USBDEVFS_SETINTERFACE, 0}, {USBDEVFS_SETINTERFACE, 1}}},
        {2, EINVAL, -1, {{kReset, 0}, {kSetConfig, 2}}},
    };
    int id = 0;
    for (const Case& c : cases) {
        if (c.failConfig) device->failNext(kSetConfig, c.failConfig);
        const std::size_t before = device->calls().size();
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kOpResetAndRestore;
        op->configurationValue = c.configuration;
        op->altSettings = {1, 0};
        op->simpleCallback = results.simple(id);
        queueDeviceOp(std::move(op));
        // Waits until id + 1 results exist, because the results accumulate over the cases.
        ASSERT_TRUE(results.waitFor(id + 1));
        EXPECT_EQ(results.get(id++).status, c.result);
        std::vector<std::pair<unsigned long, long>> seen;
        std::vector<Call> calls = device->calls();
        for (std::size_t i = before; i < calls.size(); ++i) {
            if (calls[i].request == kReset || calls[i].request == kSetConfig ||
                calls[i].request == USBDEVFS_SETINTERFACE) {
                seen.emplace_back(calls[i].request, calls[i].value);
            }
        }
        EXPECT_EQ(seen, c.calls);
    }
}

}  // namespace
}  // namespace tavlink::test
