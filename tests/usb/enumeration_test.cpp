/*
 * Tests enumerateUsbDevices on a fixture sysfs tree: which devices become managed and with which
 * fields, how missing attributes and policy settings are handled, and what shutdown, node
 * creation, hub claiming and the enumeration hook do. SetUp points the platform roots at the tree,
 * makes a node directory and loads a config, and settings are then changed per test with
 * setConfigProperty. The managed list, claimed hubs and created nodes are global, so TearDown
 * clears them all. managed() and withDevice read the list under its own lock.
 */
#include "usb/enumeration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "runtime/config_store.h"
#include "runtime/platform_paths.h"
#include "runtime/server_options.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "usb/claimed_hubs.h"
#include "usb/device_engine.h"
#include "usb/device_nodes.h"
#include "usb/managed_device_list.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

struct Seen {
    std::uint8_t port;
    std::uint32_t parent;
    std::uint8_t portCount;
    std::uint8_t speed;
    std::string manufacturer;
    std::string product;
    bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "port " << int(s.port) << " parent " << s.parent << " ports " << int(s.portCount) << " speed "
              << int(s.speed) << " '" << s.manufacturer << "' '" << s.product << "'";
}

class Enumeration : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
        serverOptions().deviceNodeDir = dir_.path() + "/nodes";
        ::mkdir(serverOptions().deviceNodeDir->c_str(), 0700);
        // loadConfig must return 1 before any setting can be changed.
        ASSERT_EQ(configStore().loadConfig(dir_.file("config.ini").c_str(), false), 1);
    }
    void TearDown() override {
        test::clearDeviceList();
        resetClaimedHubs();
        resetCreatedNodes();
        serverOptions().deviceNodeDir.reset();
        platform::setRoots({});
    }

    std::map<std::uint32_t, Seen> managed() {
        // Copies the fields under the list lock into a map keyed by address, so the comparison
        // runs on a snapshot.
        return managedDeviceList().withLock([](auto& items) {
            std::map<std::uint32_t, Seen> out;
            for (const auto& d : items) {
                out[d->address] = {d->port, d->parentHubAddress, d->portCount, static_cast<std::uint8_t>(d->speed),
                                   d->manufacturer, d->product};
            }
            return out;
        });
    }

    template <typename Fn>
    void withDevice(std::uint32_t address, Fn&& fn) {
        managedDeviceList().withLock([&](auto& items) {
            for (const auto& d : items) {
                if (d->address == address) fn(*d);
            }
        });
    }

    test::SimulatedNodes simulated_;
    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
};

TEST_F(Enumeration, FixtureTreeGivesEveryDeviceButRootHubs) {
    test::LogCapture log;
    enumerateUsbDevices();
    // Addresses follow the port path: 1-3.1 is port 1 of hub 13 and gets 131, 2-6 gets 26. Speed
    // 1, 2 and 3 are the Full, High and Super speed of the log lines below.
    std::map<std::uint32_t, Seen> want = {
        {11, {1, 1, 0, 2, "QEMU", "QEMU USB Keyboard"}},
        {12, {2, 1, 0, 2, "QEMU", "QEMU USB Tablet"}},
        {13, {3, 1, 8, 1, "QEMU", "QEMU USB Hub"}},
        {131, {1, 13, 0, 1, "QEMU", "QEMU USB SERIAL"}},
        {132, {2, 13, 0, 2, "QEMU", "QEMU USB Keyboard"}},
        {15, {5, 1, 0, 1, "QEMU", "QEMU USB Audio"}},
        {26, {6, 2, 0, 3, "QEMU", "QEMU USB HARDDRIVE"}},
        {31, {1, 3, 0, 2, "tav test", "tav sourcesink"}},
    };
    EXPECT_EQ(managed(), want);
    EXPECT_TRUE(log.contains("Found Full speed device [0409:55aa] \"QEMU, QEMU USB Hub\" at address 13\n"));
    EXPECT_TRUE(log.contains("Found High speed device [0627:0001] \"QEMU, QEMU USB Keyboard\" at address 132\n"));
    EXPECT_TRUE(log.contains("Found Super speed device [46f4:0001] \"QEMU, QEMU USB HARDDRIVE\" at address 26\n"));
    EXPECT_EQ(log.count("Found "), 8u);
    // Interfaces are skipped silently; nothing went wrong.
    EXPECT_EQ(log.text().find("LOG_ERR"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("LOG_WARNING"), std::string::npos) << log.text();

    withDevice(131, [&](const ManagedDevice& d) {
        EXPECT_EQ(d.idVendor, 0x0403);
        EXPECT_EQ(d.idProduct, 0x6001);
        EXPECT_EQ(d.serial, "1-0000:00:03.0-3.1");
        EXPECT_EQ(d.sysfsPath, tree_->deviceDir("1-3.1"));
        EXPECT_EQ(d.nodePath, tree_->devDir() + "/bus/usb/001/006");
        EXPECT_FALSE(d.nodeCreated);
        ASSERT_TRUE(d.engine);
        EXPECT_TRUE(d.engine->usbfs());
        EXPECT_TRUE(d.parentHub);
        // Errno 2 style failures aside, a freshly found device is expected Available with its
        // usbfs engine open.
        EXPECT_EQ(d.state, DeviceState::Available);
        EXPECT_EQ(d.configurationValue.load(), 0xff);
        EXPECT_EQ(d.descriptorsLength, 18u + 32u);
        EXPECT_EQ(d.containerId, ContainerId{});
    });

    // A second pass finds everything managed already.
    test::LogCapture again;
    // Devices already managed are neither added again nor logged.
    enumerateUsbDevices();
    EXPECT_EQ(managed().size(), 8u);
    EXPECT_EQ(again.count("Found "), 0u);
}

TEST_F(Enumeration, MissingAttributes) {
    // Lacking manufacturer or product, the hex ids stand in for them; lacking maxchild, the port
    // count is 0; lacking serial, it is empty.
    tree_->removeAttribute("1-1", "manufacturer");
    tree_->removeAttribute("1-1", "product");
    tree_->removeAttribute("1-3", "maxchild");
    tree_->removeAttribute("1-2", "descriptors");
    tree_->removeAttribute("1-5", "speed");
    tree_->writeAttribute("2-6", "descriptors", "");
    tree_->removeAttribute("1-3.1", "serial");
    test::LogCapture log;
    enumerateUsbDevices();
    std::map<std::uint32_t, Seen> seen = managed();
    EXPECT_EQ(seen[11].manufacturer, "0x0627");
    EXPECT_EQ(seen[11].product, "0x0001");
    EXPECT_EQ(seen[13].portCount, 0);
    // Missing descriptors, missing speed or empty descriptors keep a device out of the list.
    EXPECT_EQ(seen.count(12), 0u);
    EXPECT_EQ(seen.count(15), 0u);
    EXPECT_EQ(seen.count(26), 0u);
    withDevice(131, [](const ManagedDevice& d) { EXPECT_EQ(d.serial, ""); });
    std::string dir12 = tree_->deviceDir("1-2");
    // Error 2 is errno ENOENT, the attribute file that was removed.
    EXPECT_TRUE(log.contains("Error 2 opening device descriptors (" + tree_->sysDir() + "/bus/usb/devices/1-2/descriptors)"));
    EXPECT_TRUE(log.contains("Error 2 opening device speed " + tree_->sysDir() + "/bus/usb/devices/1-5/speed"));
    EXPECT_TRUE(log.contains("reading device descriptors (" + tree_->sysDir() + "/bus/usb/devices/2-6/descriptors)"));
    EXPECT_TRUE(log.contains("Warning, could not open device product file"));
}

TEST_F(Enumeration, PolicyRefusesWithoutAMessage) {
    ASSERT_TRUE(setConfigProperty("IgnoredDevices", "627/1/68284-0000:00:03.0-1"));
    ASSERT_TRUE(setConfigProperty("IgnoredBuses", "usb2"));
    ASSERT_TRUE(setConfigProperty("AllowedDevices", "627,409,403,1d6b"));
    enumerateUsbDevices();
    std::map<std::uint32_t, Seen> seen = managed();
    std::vector<std::uint32_t> addresses;
    for (const auto& [address, _] : seen) addresses.push_back(address);
    // 1-1 by its serial, 2-6 by its bus, 1-5 (46f4) not allowed; the tablet shares 1-1's ids.
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{12, 13, 31, 131, 132}));
}

TEST_F(Enumeration, NothingIsAddedOnceShutdownClosedAdditions) {
    // Once additions are closed, enumeration adds nothing and processDeviceAdded returns false.
    closeDeviceAdditions();
    enumerateUsbDevices();
    std::string uevent = *readSysfsFile(tree_->sysDir() + "/bus/usb/devices/1-1", "uevent", true);
    {
        // processDeviceAdded is called with deviceAdditionLock held.
        std::lock_guard<std::mutex> guard(deviceAdditionLock());
        EXPECT_FALSE(processDeviceAdded(uevent, tree_->sysDir() + "/bus/usb/devices/1-1", true));
    }
    EXPECT_TRUE(managed().empty());
    // Reopening additions lets the next pass find all 8 devices.
    resetDeviceAdditions();
    enumerateUsbDevices();
    EXPECT_EQ(managed().size(), 8u);
}

TEST_F(Enumeration, DeviceNodeMadeWhenMissing) {
    if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    ::unlink((tree_->devDir() + "/bus/usb/001/002").c_str());
    test::LogCapture log;
    enumerateUsbDevices();
    // The node made for 1-1 is a real character device with no device behind
    // it here: the open fails, the device is not taken and the node goes again.
    std::string node = *serverOptions().deviceNodeDir + "/bus_usb_001_002";
    EXPECT_EQ(managed().count(11), 0u);
    EXPECT_TRUE(log.contains("opening device (" + node + ") file descriptor")) << log.text();
    // The node made by the daemon is removed again after the failed open.
    EXPECT_FALSE(test::fileExists(node));
}

TEST_F(Enumeration, ClaimPortsClaimsEveryHubOnceAndReleasesAtShutdown) {
    ASSERT_TRUE(setConfigProperty("ClaimPorts", "1"));
    test::LogCapture log;
    enumerateUsbDevices();
    // The second pass claims no hub again: each claim is logged once.
    enumerateUsbDevices();
    std::map<std::uint32_t, Seen> seen = managed();
    EXPECT_EQ(seen.count(13), 0u);  // the claimed hub is not managed
    EXPECT_EQ(seen.count(131), 1u);  // what hangs off it is judged on its own
    EXPECT_EQ(claimedHubCount(), 4u);  // usb1, usb2, usb3, 1-3
    EXPECT_EQ(log.count("Claiming 8 ports on hub " + tree_->devDir() + "/bus/usb/001/004\n"), 1u);
    EXPECT_EQ(log.count("Claiming 1 ports on hub " + tree_->devDir() + "/bus/usb/003/001\n"), 1u);
    // A fixture node is no usbfs node: every claim fails with a warning, and the hub is still listed.
    EXPECT_TRUE(log.contains("Warning, error 25 claiming port 8, "));
    // Releasing empties the claimed list and logs one release per hub.
    releaseClaimedHubs();
    EXPECT_EQ(claimedHubCount(), 0u);
    EXPECT_EQ(log.count("Releasing all claimed ports on hub "), 4u);
    EXPECT_TRUE(log.contains("Releasing all claimed ports on hub " + tree_->sysDir() + "/bus/usb/devices/1-3\n"));
}

TEST_F(Enumeration, ClaimPortNamesOneHubPort) {
    // 132: hub 13 (1-3), port 2. 1110 would be port 0 of hub 111, which does not exist here.
    ASSERT_TRUE(setConfigProperty("ClaimPort", "132,1110"));
    test::LogCapture log;
    enumerateUsbDevices();
    EXPECT_EQ(managed().count(13), 0u);
    EXPECT_EQ(claimedHubCount(), 1u);
    // Only the valid entry claims anything; 1110 produces no claim.
    EXPECT_EQ(log.count("Claiming port 2 on hub " + tree_->sysDir() + "/bus/usb/devices/1-3\n"), 1u);
    EXPECT_EQ(log.count("Claiming port"), 1u);
}

TEST_F(Enumeration, EnumerationHookRunsWithItsPlaceholders) {
    std::string out = dir_.file("hook.txt");
    // The key names vendor 0403 and product 6001, the device at 131; $SERIAL$ and $PRODUCT$ are
    // replaced by its serial and product, and >> appends the output to the file.
    ASSERT_TRUE(setConfigProperty("onEnumeration.0403.6001", "echo $SERIAL$ $PRODUCT$ >> " + out));
    enumerateUsbDevices();
    EXPECT_EQ(test::readFile(out), "1-0000:00:03.0-3.1 QEMU USB SERIAL\n");
}

}  // namespace
}  // namespace tavlink
