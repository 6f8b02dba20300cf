/*
 * Checks the rules that decide whether a USB device may be shared. Ignored-device and
 * allowed-device lists are matched against a uevent PRODUCT value and a serial, and ignored-bus
 * lists are matched against a sysfs path. It also covers detection of devices on a virtual host
 * controller and the combined sharingRefused check, which reads its lists from the config store.
 * The table tests call the matchers directly. The PolicyTree fixture builds a fake sysfs tree and
 * points the platform roots at it, so the combined check reads fixture attributes rather than the
 * host's.
 */
#include "usb/sharing_policy.h"

#include <gtest/gtest.h>

#include "runtime/config_store.h"
#include "runtime/platform_paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"

namespace tavlink {
namespace {

// List items are vendor, vendor/product or vendor/product/serial, separated by commas, with empty
// items skipped. A product of "*", "0" or nothing matches every product of the vendor. The third
// field of the PRODUCT value is never compared. Ids are hex numbers kept to 16 bits, so "10424"
// becomes 0x10424 & 0xffff = 0x424 and matches vendor 424.
TEST(SharingPolicy, IgnoredDevices) {
    struct Case {
        const char* list;
        const char* product;
        const char* serial;
        bool refused;
    } cases[] = {
        {"424/ec00", "424/ec00/200", "", true},
        {"424/ec00", "424/ec01/200", "", false},
        {"424/ec00/ABC", "424/ec00/200", "ABC", true},
        {"424/ec00/ABC", "424/ec00/200", "", true},  // a device without a serial matches any serial
        {"424/ec00/ABC", "424/ec00/200", "XYZ", false},
        {"424/ec00/ABC", "424/ec00/200", "abc", false},  // serials compare with case
        {"46d", "46d/c52b/1", "", true},
        {"46d/*", "46d/c52b/1", "", true},
        {"46d/0", "46d/c52b/1", "", true},
        {"46d/", "46d/c52b/1", "", true},
        {"46d", "46e/c52b/1", "", false},
        {"0424/EC00", "424/ec00/200", "", true},  // ids compare as numbers
        {"1/2,424/7800", "424/7800/1", "", true},
        {"", "424/ec00/200", "", false},  // set but empty: nothing is ignored
        {",,", "424/ec00/200", "", false},
        {"10424/ec00", "424/ec00/200", "", true},  // kept to 16 bits
    };
    // Each failure message names the list, product and serial, so the failing table row can be
    // identified.
    for (const Case& c : cases) {
        EXPECT_EQ(refusedByIgnoredDevices(c.product, c.serial, c.list), c.refused)
            << c.list << " vs " << c.product << " serial " << c.serial;
    }
}

// An empty allowed list refuses nothing. A non-empty list refuses every device that matches no
// item, so 627/1 passes "627/1,409/55aa" but 46d/c52b fails "46d/c52c".
TEST(SharingPolicy, AllowedDevices) {
    struct Case {
        const char* list;
        const char* product;
        bool refused;
    } cases[] = {
        {"", "627/1/0", false},
        {"46d", "46d/c52b/1", false},
        {"46d", "409/55aa/101", true},  // hubs of other vendors too
        {"46d/*", "46d/c52b/1", false},
        {"46d/c52b", "46d/c52b/1", false},
        {"46d/c52c", "46d/c52b/1", true},
        {"627/1,409/55aa", "409/55aa/101", false},
        {"627/*x", "627/1/0", true},  // not exactly "*": a product item for product 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusedByAllowedDevices(c.product, c.list), c.refused) << c.list << " vs " << c.product;
    }
}

// Bus names match a whole path component, case-insensitively, so "usb1" does not match "usb12". A
// platform controller directory such as dummy_hcd.0 matches like a root hub.
TEST(SharingPolicy, IgnoredBuses) {
    struct Case {
        const char* path;
        const char* list;
        bool refused;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:03.0/usb1/1-1", "usb1", true},
        {"/sys/devices/pci0000:00/0000:00:03.0/usb1/1-1", "USB1", true},
        {"/sys/devices/pci0000:00/0000:00:03.0/usb1", "usb1", true},  // the root hub itself
        {"/sys/devices/pci0000:00/0000:00:03.0/usb1/1-1", "usb2", false},
        {"/sys/devices/pci0000:00/0000:00:03.0/usb12/12-1", "usb1", false},
        {"/sys/devices/pci0000:00/0000:00:03.0/usb1/1-1", "usb2,usb1", true},
        {"/sys/devices/platform/dummy_hcd.0/usb3/3-1", "dummy_hcd.0", true},
        // The "/bus/" needle is cut to 15 characters: a longer name matches by its start.
        {"/sys/devices/platform/averylongbusname0/x-1", "averylongbusname9", true},
    };
    for (const Case& c : cases) EXPECT_EQ(refusedByIgnoredBuses(c.path, c.list), c.refused) << c.path << " " << c.list;
}

class PolicyTree : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
        // The combined check reads its lists from the config store, so the test stops here if the
        // config did not load.
        ASSERT_EQ(configStore().loadConfig(dir_.file("config.ini").c_str(), false), 1);
    }
    // The roots are process-wide, so they are cleared to keep later tests from reading this tree.
    void TearDown() override { platform::setRoots({}); }
    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
};

// The device's root hub is found through its busnum attribute. Writing a manufacturer string
// containing vhci_hcd on usb1 marks that bus as virtual.
TEST_F(PolicyTree, VirtualHostControllerRefused) {
    std::string keyboard = tree_->deviceDir("1-1");
    EXPECT_FALSE(onVirtualHostController(keyboard));
    tree_->writeAttribute("usb1", "manufacturer", "Linux 6.1.0 vhci_hcd\n");
    EXPECT_TRUE(onVirtualHostController(keyboard));
    // The virtual host controller check refuses the device before the TYPE argument is considered.
    EXPECT_TRUE(sharingRefused(keyboard, "", "627/1/0", ""));  // even without TYPE
    // A bus number that does not read skips the test.
    tree_->writeAttribute("1-1", "busnum", "x\n");
    EXPECT_FALSE(onVirtualHostController(keyboard));
    tree_->removeAttribute("1-1", "busnum");
    EXPECT_FALSE(onVirtualHostController(keyboard));
}

// Order shown: the built-in default applies only while the setting is absent, and an explicit
// empty value clears it. The lists need a TYPE value, and an ignored bus refuses even an allowed
// device.
TEST_F(PolicyTree, SettingsInOrderWithTheDefault) {
    std::string dir = tree_->deviceDir("1-1");
    // Absent: the built-in default ignores 424/ec00 and 424/7800.
    EXPECT_TRUE(sharingRefused(dir, "0/0/0", "424/ec00/1", ""));
    EXPECT_FALSE(sharingRefused(dir, "0/0/0", "627/1/0", ""));
    ASSERT_TRUE(setConfigProperty("IgnoredDevices", ""));
    EXPECT_FALSE(sharingRefused(dir, "0/0/0", "424/ec00/1", ""));
    // Without TYPE the lists do not apply.
    ASSERT_TRUE(setConfigProperty("IgnoredDevices", "627/1"));
    EXPECT_TRUE(sharingRefused(dir, "0/0/0", "627/1/0", ""));
    EXPECT_FALSE(sharingRefused(dir, "", "627/1/0", ""));
    ASSERT_TRUE(setConfigProperty("IgnoredDevices", ""));
    ASSERT_TRUE(setConfigProperty("AllowedDevices", "409"));
    // With AllowedDevices set to "409", vendor 627 is refused while 409/55aa passes.
    EXPECT_TRUE(sharingRefused(dir, "0/0/0", "627/1/0", ""));
    EXPECT_FALSE(sharingRefused(dir, "9/0/0", "409/55aa/101", ""));
    ASSERT_TRUE(setConfigProperty("IgnoredBuses", "usb1"));
    // The fixture device 1-1 lives under usb1, so ignoring that bus refuses it.
    EXPECT_TRUE(sharingRefused(dir, "9/0/0", "409/55aa/101", ""));
}

}  // namespace
}  // namespace tavlink
