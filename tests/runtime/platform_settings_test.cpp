// Identity, driver auto-probing and the usbfs memory limit against fixture trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "runtime/driver_autoprobe.h"
#include "runtime/platform_paths.h"
#include "runtime/server_identity.h"
#include "runtime/server_state.h"
#include "runtime/usbfs_limits.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Besides redirecting the roots, SetUp clears any autoprobe value remembered by an earlier test.
// Restore behaviour depends on that memory.
class FixtureRoots : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setRoots({dir.file("sys"), dir.file("proc"), dir.file("dev")});
        forgetAutoprobeState();
    }
    void TearDown() override { platform::setRoots({}); }
    // Creates one network interface by writing its address file under sys/class/net.
    void netInterface(const std::string& name, const std::string& address) {
        writeFile(dir.file("sys/class/net/" + name + "/address"), address);
    }
    TempDir dir;
};

// The id is the chosen interface's address with colons removed. eth0 wins over wlan0 when both
// qualify. An address of all zeros or an empty file passes that interface over. An address without
// a trailing newline is accepted. When only filtered names such as lo and br0 exist, there is no
// id.
TEST_F(FixtureRoots, HardwareIdChoosesFirstQualifyingInterface) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> interfaces;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{{"wlan0", "aa:bb:cc:dd:ee:02\n"}, {"eth0", "aa:bb:cc:dd:ee:01\n"}}, "aabbccddee01"},
        {{{"wlan0", "aa:bb:cc:dd:ee:02\n"}, {"eth0", "00:00:00:00:00:00\n"}}, "aabbccddee02"},
        {{{"lo", "00:00:00:00:00:00\n"}, {"br0", "11:22:33:44:55:66\n"}}, std::nullopt},
        {{{"p2p-dev.1", "11:22:33:44:55:66\n"}, {"p2p0", "22:22:33:44:55:66\n"}}, "222233445566"},
        {{{"mlan0", "33:22:33:44:55:66\n"}}, "332233445566"},
        {{{"lan1", "44:22:33:44:55:66\n"}, {"tun0", "55:22:33:44:55:66\n"}}, "442233445566"},
        {{{"enp3s0", ""}, {"veth1", "66:22:33:44:55:66"}}, "662233445566"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.file("sys/class/net"));
        for (const auto& [name, address] : c.interfaces) netInterface(name, address);
        EXPECT_EQ(c.expected, macHardwareId());
    }
    // initHardwareId reads the tree of the last case, where veth1 qualifies, and stores the id
    // with an "nb" prefix.
    serverState().hardwareId.clear();
    initHardwareId();
    EXPECT_EQ("nb662233445566", serverState().hardwareId);
}

TEST_F(FixtureRoots, InterfaceFilter) {
    // Accepted names include wired, virtual-ethernet, wireless and p2p0 interfaces. Rejected ones
    // are the directory entries "." and "..", loopback, bridge, tunnel, docker, ifb and
    // "p2p-dev.1".
    for (const char* yes : {"eth0", "enp3s0", "veth1", "wlan0", "mlan0", "lan1", "p2p0"}) {
        EXPECT_TRUE(netInterfaceFilter(yes)) << yes;
    }
    for (const char* no : {".", "..", "lo", "br0", "tun0", "p2p-dev.1", "docker0", "ifb0"}) {
        EXPECT_FALSE(netInterfaceFilter(no)) << no;
    }
}

// Each pair of hex digits becomes one byte in the order written, with dashes skipped. A missing
// uuid file leaves the caller's buffer as it was.
TEST_F(FixtureRoots, KernelUuidBytesInTextOrder) {
    writeFile(dir.file("proc/sys/kernel/random/uuid"), "0123abcd-4567-89ef-0011-2233445566ff\n");
    std::uint8_t bytes[16] = {};
    readKernelUuid(bytes);
    const std::uint8_t expected[16] = {0x01, 0x23, 0xab, 0xcd, 0x45, 0x67, 0x89, 0xef,
                                       0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};
    EXPECT_EQ(0, std::memcmp(expected, bytes, 16));
    std::filesystem::remove(dir.file("proc/sys/kernel/random/uuid"));
    std::uint8_t untouched[16] = {9};
    readKernelUuid(untouched);
    EXPECT_EQ(9, untouched[0]);
}

// setDriversAutoprobe returns 1 whenever the file exists, whether or not it wrote, and 0 when the
// file is missing. Restoring writes back the character it replaced.
TEST_F(FixtureRoots, AutoprobeSwitchAndRestore) {
    std::string file = dir.file("sys/bus/usb/drivers_autoprobe");
    writeFile(file, "1\n");
    EXPECT_EQ(1, setDriversAutoprobe('0'));
    EXPECT_EQ('0', readFile(file)[0]);
    restoreDriversAutoprobe();
    EXPECT_EQ('1', readFile(file)[0]);

    // The wanted character already there: nothing written, nothing to restore.
    forgetAutoprobeState();
    writeFile(file, "0");
    EXPECT_EQ(1, setDriversAutoprobe('0'));
    writeFile(file, "X");
    restoreDriversAutoprobe();
    EXPECT_EQ("X", readFile(file));

    // A missing file cannot be switched.
    std::filesystem::remove(file);
    // Removing the whole sys/bus tree ensures no parent directory is left for the call to write
    // into.
    std::filesystem::remove_all(dir.file("sys/bus"));
    EXPECT_EQ(0, setDriversAutoprobe('0'));
}

// rememberSavedAutoprobe seeds the saved value. Later switches in either direction do not replace
// it, so restore writes back "1" rather than the most recent prior state.
TEST_F(FixtureRoots, RestoreWritesBackWhatThisProcessFirstSwitched) {
    std::string file = dir.file("sys/bus/usb/drivers_autoprobe");
    writeFile(file, "1");
    rememberSavedAutoprobe('1');
    EXPECT_EQ(1, setDriversAutoprobe('0'));
    EXPECT_EQ(1, setDriversAutoprobe('1'));  // a client switches it back on...
    EXPECT_EQ(1, setDriversAutoprobe('0'));  // ...and off again
    restoreDriversAutoprobe();
    EXPECT_EQ("1", readFile(file));
}

// Only a whole number below 64 is rewritten, and then as "64" without a newline. 64 and above,
// text, a number followed by text, and an empty file are all left as they were.
TEST_F(FixtureRoots, UsbfsMemoryLimitRaisedOnlyBelow64) {
    std::string file = dir.file("sys/module/usbcore/parameters/usbfs_memory_mb");
    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {{"16\n", "64"}, {"0\n", "64"}, {"63", "64"},     {"64\n", "64\n"},
                          {"2048\n", "2048\n"}, {"abc\n", "abc\n"}, {"12abc\n", "12abc\n"}, {"", ""}};
    for (const auto& c : cases) {
        writeFile(file, c.before);
        raiseUsbfsMemoryLimit();
        EXPECT_EQ(c.after, readFile(file)) << c.before;
    }
    std::filesystem::remove(file);
    // With the file gone, the call must not create it.
    raiseUsbfsMemoryLimit();  // only logs
    EXPECT_FALSE(test::fileExists(file));
}

// Elevation is needed unless a usbfs node exists with mode 0666. Group write alone (0664) is not
// enough. A node under proc/bus/usb counts the same as one under dev/bus/usb.
TEST_F(FixtureRoots, UsbfsNeedsElevationUnlessNodeIsOpenToAll) {
    EXPECT_TRUE(usbfsNeedsElevation());
    std::string node = dir.file("dev/bus/usb/001/001");
    writeFile(node, "");
    chmod(node.c_str(), 0664);
    EXPECT_TRUE(usbfsNeedsElevation());
    chmod(node.c_str(), 0666);
    EXPECT_FALSE(usbfsNeedsElevation());
    std::filesystem::remove(node);
    std::string procNode = dir.file("proc/bus/usb/001/001");
    writeFile(procNode, "");
    chmod(procNode.c_str(), 0666);
    EXPECT_FALSE(usbfsNeedsElevation());
}

}  // namespace
}  // namespace tavlink
