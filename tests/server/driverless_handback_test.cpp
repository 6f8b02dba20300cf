// Start-up hand-back of devices a daemon that ended while a client held them
// left without a driver: the captured sysfs tree with its driver links, the
// release's own hand-back through sysfs, and onPassToKernel.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/config_store.h"
#include "runtime/platform_paths.h"
#include "server/device_removal.h"
#include "tests/support/fixture_tree_daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "usb/enumeration.h"
#include "usb/managed_device_list.h"

namespace tavlink {
namespace {

// Checks which devices the start-up hand-back returns to the kernel, over a captured sysfs tree
// whose interface driver links each case removes and restores. Each case loads a configuration and
// empties the drivers_probe and unbind files. It then runs handBackDriverlessDevices and reads
// what was written to those files and what the onPassToKernel hook appended. Two daemon runs check
// that this hand-back comes before any device is reported found, and that it does not happen at
// all with AutoAttachToKernel 0. kKeyboardHandedBack is the log line for the keyboard at 1-1.
constexpr const char* kKeyboardHandedBack = "Device 11 [0627:0001] has no driver, handing it back to the kernel";

class DriverlessHandBack : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own tree under the temporary directory, so removed drivers never leak
        // into another test.
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
        // The captured gadget 3-1 has no driver of its own; these cases look at the keyboard.
        tree_->addDriver("3-1:1.0", "usbtest");
        // Installs passDeviceToKernel as the hand-back step; TearDown clears it and the roots so
        // later tests in the process see neither.
        setPassToKernel(passDeviceToKernel);
    }
    void TearDown() override {
        setPassToKernel({});
        platform::setRoots({});
    }
    void load(const std::string& config) {
        test::writeFile(dir_.file("config.ini"), config);
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
    }
    // In the tree drivers_probe is a plain file, so it holds the last name written, e.g. "1-1"
    // after the keyboard goes back.
    std::string probed() const { return test::readFile(tree_->sysDir() + "/bus/usb/drivers_probe"); }
    std::string hooked() const {
        return std::filesystem::exists(dir_.file("hooked")) ? test::readFile(dir_.file("hooked")) : "";
    }
    // With the default " #continue" tail the daemon still does its own sysfs hand-back after the
    // hook; passHook("") makes the hook take it over, so only the hook file changes (the last
    // case).
    std::string passHook(const std::string& tail = " #continue") const {
        return "onPassToKernel=echo $DEVPATH$ $VENDOR_ID$:$PRODUCT_ID$ >> " + dir_.file("hooked") + tail + "\n";
    }

    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
};

TEST_F(DriverlessHandBack, OnlyASharedDeviceWithNoInterfaceDriverGoesBack) {
    const std::string keyboard = platform::sysPath("bus/usb/devices/1-1");
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> driversGone;
        std::string probe;
        std::string hook;
    } cases[] = {
        {"the keyboard's interface lost usbhid", passHook(), {"1-1:1.0"}, "1-1", keyboard + " 0627:0001\n"},
        {"AutoAttachToKernel 1 written out", "AutoAttachToKernel=1\n" + passHook(), {"1-1:1.0"}, "1-1",
         keyboard + " 0627:0001\n"},
        {"AutoAttachToKernel 0", "AutoAttachToKernel=0\n" + passHook(), {"1-1:1.0"}, "", ""},
        {"every interface has its driver", passHook(), {}, "", ""},
        {"one of two interfaces still bound", passHook(), {"1-5:1.0"}, "", ""},
        {"the policy does not share it", "IgnoredDevices=627/1\n" + passHook(), {"1-1:1.0"}, "", ""},
        {"a hub's interface", passHook(), {"1-3:1.0"}, "", ""},
        {"the hook takes the hand-back over", passHook(""), {"1-1:1.0"}, "", keyboard + " 0627:0001\n"},
    };
    // Cases share one tree: each removes its drivers, runs, then puts the same drivers back, so
    // the next case starts fully bound.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.config);
        for (const std::string& name : c.driversGone) tree_->removeDriver(name);
        test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
        test::writeFile(tree_->sysDir() + "/bus/usb/drivers/usb/unbind", "");
        std::filesystem::remove(dir_.file("hooked"));
        test::LogCapture log;

        handBackDriverlessDevices();

        EXPECT_EQ(probed(), c.probe);
        EXPECT_EQ(hooked(), c.hook);
        // Only the keyboard is ever expected back, so its log line appears exactly when the hook
        // ran.
        EXPECT_EQ(log.contains(kKeyboardHandedBack), !c.hook.empty()) << log.text();
        // As a release hands back: the device leaves usbcore's device driver, then the kernel probes it.
        EXPECT_EQ(test::readFile(tree_->sysDir() + "/bus/usb/drivers/usb/unbind"), c.probe);
        // Handing back must not add any device to the managed list.
        EXPECT_TRUE(managedDeviceAddresses().empty());
        for (const std::string& name : c.driversGone) {
            // Restores the driver each interface had: hub for the hub at 1-3, snd-usb-audio for
            // 1-5, usbhid for the keyboard.
            std::string driver = name == "1-3:1.0" ? "hub" : name == "1-5:1.0" ? "snd-usb-audio" : "usbhid";
            tree_->addDriver(name, driver);
        }
    }
}

class DriverlessHandBackE2e : public test::FixtureTreeDaemonTest {};

TEST_F(DriverlessHandBackE2e, DaemonHandsBackWhatACrashLeftWithoutADriverBeforeSharingIt) {
    tree_->addDriver("3-1:1.0", "usbtest");
    // Stands for a crash: the keyboard's interface is left without usbhid before the daemon
    // starts.
    tree_->removeDriver("1-1:1.0");
    test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
    const std::string hooked = dir_.file("hooked");
    auto server = start({{"onPassToKernel", "echo $DEVPATH$ >> " + hooked + " #continue"}});
    ASSERT_TRUE(server->started());
    // Eight "Found " lines give start-up enumeration time to run; the hand-back line must come
    // before the first of them.
    ASSERT_TRUE(server->waitForCount("Found ", 8)) << server->log();
    const std::string log = server->log();
    const std::size_t handedBack = log.find(kKeyboardHandedBack);
    ASSERT_NE(handedBack, std::string::npos) << log;
    EXPECT_LT(handedBack, log.find("Found ")) << log;
    EXPECT_EQ(test::readFile(tree_->sysDir() + "/bus/usb/drivers_probe"), "1-1");
    // $DEVPATH$ is expanded as a /sys path even though the tree lives under the temporary
    // directory.
    EXPECT_EQ(test::readFile(hooked), "/sys/bus/usb/devices/1-1\n");
    // The device is still shared as usual.
    EXPECT_TRUE(server->waitForLog("at address 11\n")) << log;
}

TEST_F(DriverlessHandBackE2e, WithAutoAttachOffNothingIsHandedBack) {
    tree_->addDriver("3-1:1.0", "usbtest");
    tree_->removeDriver("1-1:1.0");
    test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
    const std::string hooked = dir_.file("hooked");
    auto server = start({{"AutoAttachToKernel", "0"}, {"onPassToKernel", "touch " + hooked}});
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForCount("Found ", 8)) << server->log();
    EXPECT_EQ(server->log().find("has no driver"), std::string::npos) << server->log();
    EXPECT_EQ(test::readFile(tree_->sysDir() + "/bus/usb/drivers_probe"), "");
    EXPECT_FALSE(std::filesystem::exists(hooked));
}

}  // namespace
}  // namespace tavlink
