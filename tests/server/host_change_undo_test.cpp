// Undoing what the host change record lists, against the captured sysfs tree:
// the devices an earlier run held go back to the kernel as a release sends
// them (and nothing else does), the ports and settings it changed are set back,
// the nodes it made removed; and the daemon doing so as it starts and stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/config_store.h"
#include "runtime/driver_autoprobe.h"
#include "runtime/host_change_record.h"
#include "runtime/platform_paths.h"
#include "runtime/server_options.h"
#include "runtime/usbfs_limits.h"
#include "server/device_removal.h"
#include "tests/support/fixture_tree_daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "usb/claimed_hubs.h"
#include "usb/device_nodes.h"
#include "usb/enumeration.h"
#include "usb/managed_device_list.h"

namespace tavlink {
namespace {

// Tests the undo of the host change record: devices, an autoprobe value, a usbfs memory value and
// device nodes that an earlier run changed. The unit tests point the platform roots at a captured
// tree and either list devices with noteDevice or write a record with formatHostChanges. They then
// call handBackRecordedDevices or the restore and removal calls, and check drivers_probe, unbind,
// the hook file, the log and the rewritten record. The daemon tests start a run over a tree with a
// leftover record, check that the undo comes before devices are found, and check that stopping
// removes the record. kKeyboardHandedBack is the line for the keyboard at 1-1.
constexpr const char* kKeyboardHandedBack =
    "Device 11 [0627:0001] was taken from the kernel by the daemon, handing it back";
// Matches the tree's keyboard at 1-1 by name, ids and serial; the log calls it device 11, its bus
// and port digits run together.
const RecordedDevice kKeyboard{"1-1", 0x0627, 0x0001, 1, "68284-0000:00:03.0-1"};
// An adapter behind the hub at 1-3, on its port 1; by the same pattern the log calls it device
// 131.
const RecordedDevice kAdapter{"1-3.1", 0x0403, 0x6001, 1, "1-0000:00:03.0-3.1"};

class RecordedHandBack : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
        setPassToKernel(passDeviceToKernel);
        // Each test starts with an empty record in memory; TearDown empties it again along with
        // claimed hubs and made nodes.
        resetHostChangeRecord();
    }
    void TearDown() override {
        setPassToKernel({});
        platform::setRoots({});
        resetHostChangeRecord();
        resetClaimedHubs();
        resetCreatedNodes();
    }
    void load(const std::string& config) {
        test::writeFile(dir_.file("config.ini"), config);
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
    }
    std::string probed() const { return test::readFile(tree_->sysDir() + "/bus/usb/drivers_probe"); }
    std::string hooked() const {
        return std::filesystem::exists(dir_.file("hooked")) ? test::readFile(dir_.file("hooked")) : "";
    }
    std::string passHook(const std::string& tail = " #continue") const {
        return "onPassToKernel=echo $DEVPATH$ $VENDOR_ID$:$PRODUCT_ID$ >> " + dir_.file("hooked") + tail + "\n";
    }

    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
};

TEST_F(RecordedHandBack, OnlyADeviceTheRecordNamesGoesBack) {
    const std::string keyboard = platform::sysPath("bus/usb/devices/1-1");
    // Same name and ids but another serial, and same name with another product: neither is the
    // recorded device any more.
    RecordedDevice otherSerial = kKeyboard;
    otherSerial.serial = "another";
    RecordedDevice otherIds = kKeyboard;
    otherIds.productId = 2;
    struct Case {
        const char* what;
        std::string config;
        std::vector<RecordedDevice> recorded;
        std::vector<std::string> driversGone;
        std::string probe;
        std::string hook;
        const char* line;
    } cases[] = {
        {"the keyboard, held by an earlier run", passHook(), {kKeyboard}, {"1-1:1.0"}, "1-1",
         keyboard + " 0627:0001\n", kKeyboardHandedBack},
        // The administrator unbound usbhid from the tablet: nothing names it.
        {"a driverless tablet the record does not name", passHook(), {}, {"1-2:1.0"}, "", "", nullptr},
        {"AutoAttachToKernel 0", "AutoAttachToKernel=0\n" + passHook(), {kKeyboard}, {"1-1:1.0"}, "", "",
         "Device 11 [0627:0001] is left without its drivers, as AutoAttachToKernel is 0"},
        {"another serial at that name now", passHook(), {otherSerial}, {"1-1:1.0"}, "", "",
         "Device 11 [0627:0001] is no longer there as the daemon changed it, nothing to hand back"},
        {"another device at that name now", passHook(), {otherIds}, {"1-1:1.0"}, "", "",
         "Device 11 [0627:0002] is no longer there as the daemon changed it, nothing to hand back"},
        {"a device no longer plugged in", passHook(), {{"1-7", 0x0627, 0x0001, 1, ""}}, {}, "", "",
         "Device 17 [0627:0001] is no longer there as the daemon changed it, nothing to hand back"},
        {"the hook takes the hand-back over", passHook(""), {kKeyboard}, {"1-1:1.0"}, "", keyboard + " 0627:0001\n",
         kKeyboardHandedBack},
        {"the adapter on a port ClaimPort names", "ClaimPort=131\n" + passHook(), {kAdapter}, {"1-3.1:1.0"}, "", "",
         "Device 131 [0403:6001] sits on a claimed port, not handing it back to the kernel"},
        {"the adapter on a port of a hub ClaimPorts claims", "ClaimPorts=1\n" + passHook(), {kAdapter},
         {"1-3.1:1.0"}, "", "", "Device 131 [0403:6001] sits on a claimed port, not handing it back to the kernel"},
        {"the adapter while another port of its hub is claimed", "ClaimPort=132\n" + passHook(), {kAdapter},
         {"1-3.1:1.0"}, "1-3.1", std::string(platform::sysPath("bus/usb/devices/1-3.1")) + " 0403:6001\n",
         "Device 131 [0403:6001] was taken from the kernel by the daemon, handing it back"},
    };
    // Cases share the tree and the in-memory state; each restores drivers and resets claims and
    // nodes at its end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.config);
        // Listing the device stands for an earlier run having held it.
        for (const RecordedDevice& device : c.recorded) noteDevice(device);
        for (const std::string& name : c.driversGone) tree_->removeDriver(name);
        test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
        test::writeFile(tree_->sysDir() + "/bus/usb/drivers/usb/unbind", "");
        std::filesystem::remove(dir_.file("hooked"));
        test::LogCapture log;

        // Claims must be known before the hand-back, so that an adapter on a claimed port is
        // passed over. ClaimPort=131 names the adapter's own port and ClaimPorts=1 its hub's
        // ports. ClaimPort=132 names only a sibling port, so there the adapter still goes back.
        claimHubPortsBeforeHandBack();
        handBackRecordedDevices();

        EXPECT_EQ(probed(), c.probe);
        EXPECT_EQ(hooked(), c.hook);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        // Every recorded device gets exactly one "Device " line whatever happens to it, and a
        // driverless device the record does not name gets none.
        EXPECT_EQ(log.count("Device "), c.recorded.size()) << log.text();
        // As a release hands back: the device leaves usbcore's device driver, then the kernel probes it.
        EXPECT_EQ(test::readFile(tree_->sysDir() + "/bus/usb/drivers/usb/unbind"), c.probe);
        EXPECT_TRUE(managedDeviceAddresses().empty());
        // The record's device list is emptied after the attempt in every case, handed back or not.
        EXPECT_TRUE(recordedHostChanges().devices.empty());
        for (const std::string& name : c.driversGone) {
            tree_->addDriver(name, name == "1-3.1:1.0" ? "ftdi_sio" : "usbhid");
        }
        resetClaimedHubs();
        resetCreatedNodes();
    }
}

TEST_F(RecordedHandBack, TheConfigurationFoundIsSetBackBeforeTheHandBack) {
    load(passHook());
    // An empty bConfigurationValue leaves the device unconfigured; the hand-back must write 1
    // before the probe.
    tree_->writeAttribute("1-1", "bConfigurationValue", "\n");
    tree_->removeDriver("1-1:1.0");
    test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
    noteDevice(kKeyboard);
    handBackRecordedDevices();
    EXPECT_EQ(test::readFile(tree_->deviceDir("1-1") + "/bConfigurationValue"), "1");
    EXPECT_EQ(probed(), "1-1");
}

// What an earlier run changed on the host besides devices, set back in full.
TEST_F(RecordedHandBack, SettingsAndNodesAnEarlierRunChangedAreSetBack) {
    const std::string autoprobe = tree_->sysDir() + "/bus/usb/drivers_autoprobe";
    const std::string usbfs = tree_->sysDir() + "/module/usbcore/parameters/usbfs_memory_mb";
    // The current values differ from those the record lists (autoprobe 1, usbfs 16), so a restore
    // shows in the files.
    test::writeFile(autoprobe, "0\n");
    test::writeFile(usbfs, "64\n");
    const std::string state = dir_.file("state");
    std::filesystem::create_directories(state);
    serverOptions().deviceNodeDir = state;
    const std::string made = state + "/bus_usb_001_005";
    const std::string elsewhere = dir_.file("bus_usb_001_006");
    const std::string plain = state + "/bus_usb_001_007";
    // Two character nodes, one in the state directory and one outside it, plus a plain file inside
    // it; the record lists all three.
    for (const std::string& node : {made, elsewhere}) {
        ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(189, 4)), 0) << node;
    }
    test::writeFile(plain, "");
    test::writeFile(state + "/host-changes",
                    formatHostChanges({'1', 16, {}, {}, {made, elsewhere, plain}}));
    // Cleared before reading the record and again at the end, so no autoprobe state from other
    // tests or from this one carries over.
    forgetAutoprobeState();

    // Reads the record left in the state directory, which the restore and removal calls below then
    // work from.
    HostChanges leftover = openHostChangeRecord(state);
    ASSERT_EQ(leftover.nodes.size(), 3u);
    test::LogCapture log;
    restoreDriversAutoprobe();
    restoreUsbfsMemoryLimit();
    removeRecordedNodes();

    EXPECT_EQ(test::readFile(autoprobe), "1");
    EXPECT_EQ(test::readFile(usbfs), "16");
    EXPECT_FALSE(std::filesystem::exists(made));
    // Only a character device directly in the state directory is the daemon's to remove.
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    EXPECT_TRUE(std::filesystem::exists(plain));
    EXPECT_TRUE(log.contains("Set drivers_autoprobe back to 1")) << log.text();
    EXPECT_TRUE(log.contains("Set usbfs_memory_mb back to 16")) << log.text();
    EXPECT_TRUE(log.contains("Removed device node " + made + ", made by an earlier run")) << log.text();
    EXPECT_TRUE(recordedHostChanges().empty());
    // With everything undone, the record keeps only its header and end lines.
    EXPECT_EQ(test::readFile(state + "/host-changes"), "tavlinkd host changes 1\nend\n");
    serverOptions().deviceNodeDir.reset();
    forgetAutoprobeState();
}

// The switch is listed before it is made, whoever asks for it, and undone
// whatever the configuration says.
TEST_F(RecordedHandBack, AnAutoprobeSwitchAndTheUsbfsRaiseAreListedBeforeTheyAreMade) {
    const std::string autoprobe = tree_->sysDir() + "/bus/usb/drivers_autoprobe";
    const std::string usbfs = tree_->sysDir() + "/module/usbcore/parameters/usbfs_memory_mb";
    test::writeFile(autoprobe, "1\n");
    test::writeFile(usbfs, "16\n");
    forgetAutoprobeState();
    // Opening the record in the temporary directory makes the changes below get written there.
    openHostChangeRecord(dir_.path());
    // Switching from the 1 found lists "autoprobe 1" before the switch, just as the raise lists
    // the 16 it found; the call is expected to return 1.
    ASSERT_EQ(setDriversAutoprobe('0'), 1);
    raiseUsbfsMemoryLimit();
    EXPECT_EQ(test::readFile(dir_.file("host-changes")),
              "tavlinkd host changes 1\nautoprobe 1\nusbfs_memory_mb 16\nend\n");
    restoreDriversAutoprobe();
    restoreUsbfsMemoryLimit();
    EXPECT_EQ(test::readFile(autoprobe), "1");
    EXPECT_EQ(test::readFile(usbfs), "16");
    // Restoring both values takes their lines out of the record again.
    EXPECT_EQ(test::readFile(dir_.file("host-changes")), "tavlinkd host changes 1\nend\n");
    forgetAutoprobeState();
}

class HostChangeUndoE2e : public test::FixtureTreeDaemonTest {
protected:
    // The record sits in the daemon's node directory.
    std::string record() const { return nodes_ + "/host-changes"; }
    std::string autoprobe() const { return tree_->sysDir() + "/bus/usb/drivers_autoprobe"; }
    std::string usbfs() const { return tree_->sysDir() + "/module/usbcore/parameters/usbfs_memory_mb"; }
};

TEST_F(HostChangeUndoE2e, DaemonUndoesWhatAnEarlierRunLeftBeforeSharingAndRemovesTheRecordAtItsStop) {
    tree_->addDriver("3-1:1.0", "usbtest");
    tree_->removeDriver("1-1:1.0");
    // Not in the record, so the daemon must leave it unbound: drivers_probe ends as just 1-1.
    tree_->removeDriver("1-2:1.0");  // unbound by the administrator
    test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
    test::writeFile(autoprobe(), "0\n");
    test::writeFile(usbfs(), "64\n");
    test::writeFile(record(), formatHostChanges({'1', 16, {kKeyboard}, {}, {}}));
    const std::string hooked = dir_.file("hooked");
    auto server = start({{"onPassToKernel", "echo $DEVPATH$ >> " + hooked + " #continue"}});
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForCount("Found ", 8)) << server->log();
    const std::string log = server->log();
    const std::size_t handedBack = log.find(kKeyboardHandedBack);
    ASSERT_NE(handedBack, std::string::npos) << log;
    EXPECT_LT(handedBack, log.find("Found ")) << log;
    // autoprobe is set back before any device is handed back.
    EXPECT_LT(log.find("Set drivers_autoprobe back to 1"), handedBack) << log;
    EXPECT_EQ(test::readFile(tree_->sysDir() + "/bus/usb/drivers_probe"), "1-1");
    EXPECT_EQ(test::readFile(hooked), "/sys/bus/usb/devices/1-1\n");
    // This run found 16 and raised it again, and lists that.
    EXPECT_EQ(test::readFile(usbfs()), "64");
    EXPECT_EQ(test::readFile(record()), "tavlinkd host changes 1\nusbfs_memory_mb 16\nend\n");
    EXPECT_TRUE(server->waitForLog("at address 11\n")) << log;
    server->stop();
    // Stopping undoes both changes and deletes the record.
    EXPECT_EQ(test::readFile(usbfs()), "16");
    EXPECT_EQ(test::readFile(autoprobe()), "1");
    EXPECT_FALSE(test::fileExists(record()));
}

TEST_F(HostChangeUndoE2e, WithAutoAttachOffTheSwitchIsListedAndUndoneAtTheStop) {
    tree_->addDriver("3-1:1.0", "usbtest");
    test::writeFile(autoprobe(), "1\n");
    // With auto-attach off the daemon switches drivers_autoprobe off, listing the 1 it found
    // first.
    auto server = start({{"AutoAttachToKernel", "0"}});
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForCount("Found ", 8)) << server->log();
    EXPECT_EQ(test::readFile(autoprobe()), "0");
    // The captured tree's usbcore holds the kernel's default.
    EXPECT_EQ(test::readFile(record()), "tavlinkd host changes 1\nautoprobe 1\nusbfs_memory_mb 16\nend\n");
    server->stop();
    EXPECT_EQ(test::readFile(autoprobe()), "1");
    EXPECT_EQ(test::readFile(usbfs()), "16");
    EXPECT_FALSE(test::fileExists(record()));
}

TEST_F(HostChangeUndoE2e, ARecordThatCannotBeTrustedIsIgnoredWithALine) {
    tree_->addDriver("3-1:1.0", "usbtest");
    tree_->removeDriver("1-1:1.0");
    test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
    // A device name that climbs out of the devices directory: the line is refused, nothing is
    // probed and nothing is handed back, although the keyboard is driverless.
    test::writeFile(record(), "tavlinkd host changes 1\ndevice 1-1/../../../../module 0627:0001 1 x\nend\n");
    auto server = start();
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForCount("Found ", 8)) << server->log();
    EXPECT_TRUE(server->waitForLog("holds a line this daemon does not write")) << server->log();
    EXPECT_EQ(test::readFile(tree_->sysDir() + "/bus/usb/drivers_probe"), "");
    EXPECT_EQ(server->log().find("handing it back"), std::string::npos) << server->log();
}

}  // namespace
}  // namespace tavlink
