// The hot-plug worker's actions on a fixture tree, and the monitor and worker
// together on real kernel uevents: in a network namespace of the test's own,
// a virtual network device named like a USB device makes the kernel send
// add@ and remove@ for that name to the sockets in the namespace.
#include "usb/device_hotplug.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/config_store.h"
#include "runtime/platform_paths.h"
#include "runtime/server_options.h"
#include "tests/support/forged_uevent.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "tests/support/virtual_usb_device.h"
#include "usb/claimed_hubs.h"
#include "usb/device_nodes.h"
#include "usb/enumeration.h"
#include "usb/managed_device_list.h"

namespace tavlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUsb1 = "/devices/pci0000:00/0000:00:03.0/usb1";

// The removals the worker asked for, in order.
class RemovalLog {
public:
    DeviceHotplugActions::RemoveDevice recorder() {
        return [this](std::uint32_t address) {
            std::lock_guard<std::mutex> guard(mutex_);
            addresses_.push_back(address);
        };
    }
    std::vector<std::uint32_t> addresses() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return addresses_;
    }
    bool waitFor(std::size_t count) const {
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
            if (addresses().size() >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> addresses_;
};

bool waitManaged(std::uint32_t address) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (isDeviceManaged(address)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class DeviceHotplug : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
        serverOptions().deviceNodeDir = dir_.path() + "/nodes";
        fs::create_directories(*serverOptions().deviceNodeDir);
        test::writeFile(dir_.file("config.ini"), "");
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
        setPassToKernel([this](std::uint32_t address, const std::string&) {
            std::lock_guard<std::mutex> guard(passedMutex_);
            passed_.push_back(address);
        });
    }
    void TearDown() override {
        setPassToKernel(nullptr);
        test::clearDeviceList();
        resetClaimedHubs();
        resetCreatedNodes();
        serverOptions().deviceNodeDir.reset();
        platform::setRoots({});
    }

    std::vector<std::uint32_t> passedToKernel() {
        std::lock_guard<std::mutex> guard(passedMutex_);
        return passed_;
    }

    test::SimulatedNodes simulated_;
    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
    std::mutex passedMutex_;
    std::vector<std::uint32_t> passed_;
};

TEST_F(DeviceHotplug, AdditionSharesANewDeviceOnceAndHandsARefusedOneToTheKernel) {
    RemovalLog removals;
    DeviceHotplugActions actions(removals.recorder());
    test::LogCapture log;
    actions.deviceAdded(kUsb1 + "/1-3/1-3.1");
    actions.deviceAdded(kUsb1 + "/1-3/1-3.1");
    EXPECT_TRUE(isDeviceManaged(131));
    EXPECT_EQ(log.count("Found "), 1u);
    EXPECT_EQ(log.count("at address 131\n"), 1u);

    // Refused by the policy while the kernel's drivers are kept off: handed over.
    ASSERT_TRUE(setConfigProperty("AutoAttachToKernel", "0"));
    ASSERT_TRUE(setConfigProperty("IgnoredDevices", "627/1"));
    actions.deviceAdded(kUsb1 + "/1-1");
    EXPECT_FALSE(isDeviceManaged(11));
    EXPECT_EQ(passedToKernel(), std::vector<std::uint32_t>{11});

    // A device gone before its uevent could be read.
    actions.deviceAdded(kUsb1 + "/1-6");
    EXPECT_FALSE(isDeviceManaged(16));
    EXPECT_TRUE(log.contains("Error 2 opening device file '" + tree_->sysDir() + kUsb1 + "/1-6/uevent', "))
        << log.text();
    EXPECT_TRUE(removals.addresses().empty());
}

TEST_F(DeviceHotplug, RemovalActsOnlyOnTheDeviceAtThatSysfsPath) {
    enumerateUsbDevices();
    ASSERT_TRUE(isDeviceManaged(131));
    struct Case {
        std::string path;
        std::vector<std::uint32_t> removed;
    };
    const Case cases[] = {
        {kUsb1 + "/1-31", {}},                 // address 131 too, but not 1-3.1
        {"/devices/platform/other/usb1/1-1", {}},  // address 11 on another controller
        {kUsb1 + "/1-3/1-3.7", {}},            // never managed
        {kUsb1 + "/1-3/1-3.1", {131}},
        {kUsb1 + "/1-1", {11}},
    };
    for (const Case& c : cases) {
        RemovalLog removals;
        DeviceHotplugActions actions(removals.recorder());
        actions.deviceRemoved(c.path);
        EXPECT_EQ(removals.addresses(), c.removed) << c.path;
    }
}

TEST_F(DeviceHotplug, RescanRemovesWhatIsGoneAndTakesWhatIsNewWithoutHandingToTheKernel) {
    ASSERT_TRUE(setConfigProperty("AutoAttachToKernel", "0"));
    ASSERT_TRUE(setConfigProperty("IgnoredDevices", "46f4/1"));  // the storage device 2-6
    enumerateUsbDevices();
    ASSERT_TRUE(isDeviceManaged(132));
    // Lost while the socket overflowed: 1-3.2 went away, and the record of 1-5
    // stands for a device whose plug-in was missed.
    tree_->removeDevice("1-3.2");
    unlistManagedDevice(15);
    RemovalLog removals;
    DeviceHotplugActions actions(removals.recorder());
    actions.rescanDevices();
    EXPECT_EQ(removals.addresses(), std::vector<std::uint32_t>{132});
    EXPECT_TRUE(isDeviceManaged(15));
    EXPECT_TRUE(passedToKernel().empty());
}

void sendForged(const test::NetworkNamespace& network, const std::string& text) {
    network.run([&] { test::sendForgedUevent(text, kUeventGroupKernel); });
}

bool waitForLog(const test::LogCapture& log, const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (log.contains(text)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(DeviceHotplug, KernelUeventsDriveTheMonitorAndTheWorker) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    test::NetworkNamespace network;
    ASSERT_TRUE(network.valid());
    std::string path = test::addVirtualUsbDevice(*tree_, "1-4");

    RemovalLog removals;
    // Stands in for the DeviceManager's removal job.
    auto record = removals.recorder();
    DeviceHotplugActions actions([&](std::uint32_t address) {
        record(address);
        std::lock_guard<std::mutex> guard(deviceAdditionLock());
        unlistManagedDevice(address);
    });
    HotplugQueue queue;
    HotplugMonitor monitor(queue, false);
    HotplugWorker worker(queue, actions);
    network.run([&] { monitor.start(); });
    worker.start();
    ASSERT_TRUE(network.waitForUeventListener(kUeventGroupKernel));

    test::LogCapture log;
    // The peer and the queue directories of the new link are not USB devices.
    ASSERT_EQ(network.shell("ip link add 1-4 type veth peer name hp0"), 0);
    ASSERT_TRUE(waitManaged(14)) << log.text();
    std::optional<std::string> recorded;
    withManagedDevice(14, [&](ManagedDevice& d) { recorded = d.sysfsPath; });
    EXPECT_EQ(recorded, tree_->sysDir() + path);

    // A local process saying what the kernel says changes nothing.
    sendForged(network, "remove@" + path);
    ASSERT_EQ(network.shell("ip link del 1-4"), 0);
    ASSERT_TRUE(removals.waitFor(1));
    sendForged(network, "add@" + path);
    // Events are handled in order: once this one is, the ones before it were.
    ASSERT_EQ(network.shell("ip link add 1-9 type veth peer name hp1"), 0);
    ASSERT_TRUE(waitForLog(log, "/devices/virtual/net/1-9/uevent'")) << log.text();
    monitor.stop();
    worker.stop();
    EXPECT_EQ(removals.addresses(), std::vector<std::uint32_t>{14});
    EXPECT_FALSE(isDeviceManaged(14));
    EXPECT_EQ(log.count("Found "), 1u) << log.text();
}

}  // namespace
}  // namespace tavlink
