/*
 * Checks the sysfs helpers, which parse device names into numeric addresses, tell device
 * directories from interfaces, look up uevent values and decode speed and port. They also read
 * attribute files under the platform sysfs root, resolve device node paths and create device
 * nodes. The SysfsTree fixture builds a fake tree and installs its roots. TearDown resets the
 * roots, the device node directory option and the record of created nodes, because all three are
 * process-wide and would carry into the next test. Tests that call mknod skip unless the process
 * runs as root.
 */
#include "usb/sysfs_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "runtime/platform_paths.h"
#include "runtime/server_options.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "usb/device_nodes.h"
#include "usb/managed_device_setup.h"

namespace tavlink {
namespace {

// The address concatenates the name's digits and ignores separators: "1-1.4" gives 114 and
// "1-3.1:1.0" gives 13110. The result is capped at 2147483647. Only the first 15 digits count, so
// "0-0.0.0.0.0.0.0.1.2.3.4.5.6.7.8.9" reads eight zeros then 1 to 7, giving 1234567.
TEST(DeviceAddress, FromSysfsNames) {
    struct Case {
        const char* name;
        std::uint32_t address;
    } cases[] = {
        {"1-1.4", 114},
        {"usb2", 2},
        {"usb3", 3},
        {"2-1.10", 2110},
        {"1-11", 111},
        {"1-1.1", 111},
        {"3-1.2.4", 3124},
        {"", 0},
        {"1-3.1:1.0", 13110},
        {"2-147.4.8.3.6.4.6", 2147483646u},
        {"2-147.4.8.3.6.4.7", 2147483647u},
        {"2-147.4.8.3.6.4.8", 2147483647u},
        {"123456789012345", 2147483647u},
        // Only 15 digits are read: the 16th does not count.
        {"000000000000012", 12},
        {"0000000000000123", 12},
        {"0-0.0.0.0.0.0.0.1.2.3.4.5.6.7.8.9", 1234567},
    };
    for (const Case& c : cases) EXPECT_EQ(deviceAddressFromName(c.name), c.address) << c.name;
    // Only the last path component is parsed: ".../1-3/1-3.1" gives 131.
    EXPECT_EQ(deviceAddressFromPath("/devices/pci0000:00/0000:00:03.0/usb1/1-3/1-3.1"), 131u);
    EXPECT_EQ(deviceAddressFromPath("/sys/bus/usb/devices/usb1"), 1u);
}

// Names containing ':' are interfaces and are rejected. A bare "usb1" counts as a device, but a
// path ending in usb1 does not, nor does a path with a trailing slash.
TEST(UsbDeviceName, DevicesNotInterfaces) {
    struct Case {
        const char* name;
        bool device;
    } cases[] = {
        {"1-1.4", true},
        {"usb1", true},
        {"1-1:1.0", false},
        {".", false},
        {"..", false},
        {"", false},
        {"/devices/platform/soc/usb1/1-1", true},
        {"/devices/platform/soc/usb1", false},
        {"/devices/platform/soc/usb1/1-1/1-1:1.0", false},
        {"/devices/pci0000:00/0000:00:03.0/usb1/1-3/1-3.2", true},
        {"port1", false},
        {"/devices/x/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isUsbDeviceName(c.name), c.device) << c.name;
}

// A key matches only at the start of a line and only when "=" follows, so "MAJO" finds nothing and
// TYPE is not read from XTYPE.
TEST(Uevent, ValueLookup) {
    const std::string uevent =
        "MAJOR=189\nMINOR=3\nDEVNAME=bus/usb/001/004\nDEVTYPE=usb_device\nPRODUCT=409/55aa/101\n"
        "TYPE=9/0/0\nXTYPE=1\nEMPTY=\nLAST=end";
    struct Case {
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"MAJOR", "189"},   // at the very start
        {"TYPE", "9/0/0"},  // not taken from XTYPE
        {"DEVNAME", "bus/usb/001/004"},
        {"EMPTY", ""},
        {"LAST", "end"},  // runs to the end of the text
        {"MISSING", std::nullopt},
        {"MAJO", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(getUeventValue(uevent, c.key), c.value) << c.key;
    // Values are cut to 127 characters: a 300-character value comes back with 127.
    EXPECT_EQ(getUeventValue("A=" + std::string(300, 'x'), "A")->size(), 127u);
    // A line-start match is searched before the very start of the text.
    EXPECT_EQ(getUeventValue("TYPE=1\nTYPE=2\n", "TYPE"), "2");
}

// "1.5" maps to 0, "12" to 1, "480" to 2, and any other text, including empty, to 3. The port is
// the last number in the final path component, usbN gives 0, and 300 keeps its low 8 bits (300 -
// 256 = 44).
TEST(SpeedAndPort, Rules) {
    struct SpeedCase {
        const char* text;
        std::uint8_t speed;
    } speeds[] = {{"1.5", 0}, {"12", 1}, {"480", 2}, {"5000", 3}, {"10000", 3}, {"", 3}};
    for (const SpeedCase& c : speeds) EXPECT_EQ(speedFromText(c.text), c.speed) << c.text;
    struct PortCase {
        const char* path;
        std::uint8_t port;
    } ports[] = {
        {"/sys/bus/usb/devices/1-2", 2},
        {"/sys/bus/usb/devices/1-3.1", 1},
        {"/devices/pci0000:00/0000:00:03.0/usb1/1-3/1-3.12", 12},
        {"/sys/bus/usb/devices/usb1", 0},
        {"/sys/bus/usb/devices/3-1.2.4", 4},
        {"/sys/bus/usb/devices/1-300", 44},  // low 8 bits
    };
    for (const PortCase& c : ports) EXPECT_EQ(portFromPath(c.path), c.port) << c.path;
}

class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
    }
    void TearDown() override {
        platform::setRoots({});
        serverOptions().deviceNodeDir.reset();
        resetCreatedNodes();
    }
    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
};

// Relative directories are resolved under the fixture sysDir, and absolute ones are used as given.
// The third argument decides whether failures are logged, and the open error carries errno 2.
TEST_F(SysfsTree, ReadSysfsFileBelowTheRootAndErrors) {
    EXPECT_EQ(readSysfsFile("bus/usb/devices/1-3", "maxchild", true), "8\n");
    EXPECT_EQ(readSysfsFile(tree_->deviceDir("1-3"), "product", true), "QEMU USB Hub\n");
    test::LogCapture log;
    EXPECT_FALSE(readSysfsFile("bus/usb/devices/1-3", "nothing", false));
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(readSysfsFile("bus/usb/devices/1-3", "nothing", true));
    EXPECT_TRUE(log.contains("Error 2 opening device file '" + tree_->sysDir() + "/bus/usb/devices/1-3/nothing'"));
    // Root hubs' configuration attribute is empty: nothing can be read.
    EXPECT_FALSE(readSysfsFile("bus/usb/devices/usb1", "configuration", true));
    EXPECT_TRUE(log.contains("loading device file '" + tree_->sysDir() + "/bus/usb/devices/usb1/configuration'"));
}

// A 5000-byte attribute reads back as 1023 bytes.
TEST_F(SysfsTree, ReadSysfsFileKeepsAtMost1023Bytes) {
    tree_->writeAttribute("1-1", "product", std::string(5000, 'p'));
    EXPECT_EQ(readSysfsFile(tree_->deviceDir("1-1"), "product", false)->size(), 1023u);
}

TEST_F(SysfsTree, UeventDevicePathLookupOrder) {
    // A relative DEVNAME value is joined to the dev root.
    EXPECT_EQ(ueventDevicePath("DEVNAME=bus/usb/001/004\n"), tree_->devDir() + "/bus/usb/001/004");
    // DEVICE wins over DEVNAME; /proc is tried before /dev.
    test::writeFile(tree_->procDir() + "/bus_node", "");
    test::writeFile(tree_->devDir() + "/bus_node", "");
    EXPECT_EQ(ueventDevicePath("DEVNAME=bus/usb/001/004\nDEVICE=bus_node\n"), tree_->procDir() + "/bus_node");
    // An absolute DEVICE value is returned unchanged without checking the roots.
    EXPECT_EQ(ueventDevicePath("DEVICE=/abs/olute\n"), "/abs/olute");
    // Nowhere: the value unchanged, for the caller to make the node.
    EXPECT_EQ(ueventDevicePath("DEVNAME=bus/usb/009/001\n"), "bus/usb/009/001");
    test::LogCapture log;
    EXPECT_FALSE(ueventDevicePath("MAJOR=189\n"));
    EXPECT_TRUE(log.contains("Finding device path, neither DEVICE nor DEVNAME are available"));
}

// The node is named by replacing each '/' of the device name with '_' inside deviceNodeDir. It is
// created as a character device with mode 0600 and the given major and minor numbers, and the
// created flag reports whether mknod ran.
TEST_F(SysfsTree, CreatedNodeLandsInTheNodeDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    serverOptions().deviceNodeDir = dir_.path();
    bool created = false;
    std::optional<std::string> node = createDeviceNode("bus/usb/001/004", 189, 3, created);
    ASSERT_TRUE(node);
    EXPECT_EQ(*node, dir_.path() + "/bus_usb_001_004");
    EXPECT_TRUE(created);
    struct stat st;
    ASSERT_EQ(::stat(node->c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_rdev, makedev(189, 3));
    // The second time the node exists: returned, not made.
    EXPECT_EQ(createDeviceNode("bus/usb/001/004", 189, 3, created), node);
    EXPECT_FALSE(created);
}

// MAJOR, MINOR and DEVNAME come from the hub's uevent. A second call returns the same path without
// making a new node. removeCreatedNodes deletes every recorded node, and a call made after it
// still returns a path but leaves no file.
TEST_F(SysfsTree, HubNodeMadeOnceAndRemovedAtShutdown) {
    if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    serverOptions().deviceNodeDir = dir_.path();
    const std::string uevent = "MAJOR=189\nMINOR=3\nDEVNAME=bus/usb/009/004\nDEVTYPE=usb_device\n";
    std::optional<std::string> node = ensureHubDeviceNode(uevent);
    ASSERT_EQ(node, dir_.path() + "/bus_usb_009_004");
    EXPECT_EQ(ensureHubDeviceNode(uevent), node);
    EXPECT_TRUE(test::fileExists(*node));
    removeCreatedNodes();
    EXPECT_FALSE(test::fileExists(*node));
    // After shutdown a late node is not left behind.
    node = ensureHubDeviceNode(uevent);
    ASSERT_TRUE(node);
    EXPECT_FALSE(test::fileExists(*node));
}

// A mknod failure logs both an error and a warning and returns nothing. A uevent without DEVNAME
// fails earlier with its own message.
TEST_F(SysfsTree, HubNodeFailureIsAWarning) {
    serverOptions().deviceNodeDir = dir_.path() + "/missing-dir";
    test::LogCapture log;
    EXPECT_FALSE(ensureHubDeviceNode("MAJOR=189\nMINOR=3\nDEVNAME=bus/usb/009/004\n"));
    EXPECT_TRUE(log.contains("Error 2 creating device node at " + dir_.path() + "/missing-dir/bus_usb_009_004"));
    EXPECT_TRUE(log.contains(
        "Warning, some features may not be available, error 2 making parent hub node at bus/usb/009/004"));
    EXPECT_FALSE(ensureHubDeviceNode("MAJOR=189\n"));
    EXPECT_TRUE(log.contains("Error, parent hub does not contain a uevent DEVICE or DEVPATH entry"));
}

}  // namespace
}  // namespace tavlink
