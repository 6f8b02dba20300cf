// Runs inside the QEMU guest (vm lane): what the hubs themselves report
// through usbfs, compared with what the daemon answered the host (the host
// program leaves it in /share/out), and port claims next to the daemon's.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/unique_fd.h"
#include "tests/support/guest_usb.h"

namespace {

using tavlink::UniqueFd;

// Opens the device's usbfs node read-write at the path usbfsNodePath gives; when open fails the
// returned UniqueFd is invalid, and each caller checks that before use.
UniqueFd openNode(const std::string& name) {
    return UniqueFd(::open(tavlink::test::usbfsNodePath(name).c_str(), O_RDWR | O_CLOEXEC));
}

// Sends one control request through USBDEVFS_CONTROL and returns the ioctl's result: the number of
// bytes moved on success, -1 with errno set on failure. The data buffer must hold at least length
// bytes, and the timeout is in milliseconds.
int control(int fd, std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
            std::uint16_t length, void* data) {
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = type;
    transfer.bRequest = request;
    transfer.wValue = value;
    transfer.wIndex = index;
    transfer.wLength = length;
    transfer.timeout = 2000;
    transfer.data = data;
    return ::ioctl(fd, USBDEVFS_CONTROL, &transfer);
}

// The parent hub's sysfs name and the port of a device.
std::pair<std::string, unsigned> parentAndPort(const std::string& name) {
    // The last dot splits off the port on the parent hub: "1-3.1" gives hub "1-3", port 1, and
    // "1-3.2.4" gives "1-3.2", port 4. With no dot the device sits on a root port: "1-3" gives
    // root hub "usb1", port 3.
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) return {name.substr(0, dot), static_cast<unsigned>(std::stoul(name.substr(dot + 1)))};
    std::size_t dash = name.find('-');
    return {"usb" + name.substr(0, dash), static_cast<unsigned>(std::stoul(name.substr(dash + 1)))};
}

// Each line of the file is a device name and the status the daemon reported for it; the test asks
// the device's parent hub for the same port directly.
TEST(GuestHubPorts, PortStatusIsWhatTheHubReports) {
    std::ifstream lines("/share/out/port-status.txt");
    std::string name, reported;
    int checked = 0;
    while (lines >> name >> reported) {
        auto [hub, port] = parentAndPort(name);
        UniqueFd fd = openNode(hub);
        ASSERT_TRUE(fd) << hub << ": " << std::strerror(errno);
        std::uint8_t status[4] = {};
        // 0xa3 is a class request, device-to-host, addressed to a port; request 0 is GET_STATUS,
        // wIndex is the port, and the hub answers with 4 bytes: wPortStatus, then wPortChange.
        ASSERT_EQ(control(fd.get(), 0xa3, 0, 0, static_cast<std::uint16_t>(port), 4, status), 4) << hub;
        char own[8];
        // Only wPortStatus is compared, read little-endian and printed as four lowercase hex
        // digits: bytes 03 01 give "0103".
        std::snprintf(own, sizeof(own), "%04x", status[0] | status[1] << 8);
        EXPECT_EQ(reported, own) << name << " on " << hub << " port " << port;
        ++checked;
    }
    // Both files are expected to hold exactly two entries, so a missing or empty file fails here
    // instead of passing with nothing checked.
    EXPECT_EQ(checked, 2);
}

TEST(GuestHubPorts, HubDescriptorIsWhatTheKernelReads) {
    std::ifstream file("/share/out/hub-descriptor.txt");
    std::string name, reported;
    int checked = 0;
    while (file >> name >> reported) {
        UniqueFd fd = openNode(name);
        ASSERT_TRUE(fd) << name;
        std::uint8_t descriptor[15] = {};
        // 0xa0 is a class request, device-to-host, to the device; request 6 is GET_DESCRIPTOR, and
        // 0x2900 asks for descriptor type 0x29 (hub), index 0. The hub may return fewer than 15
        // bytes.
        int got = control(fd.get(), 0xa0, 6, 0x2900, 0, sizeof(descriptor), descriptor);
        ASSERT_GT(got, 0) << name;
        std::string own;
        char digits[3];
        // Only the got bytes are turned into hex, two digits each, so bytes 09 29 give "0929".
        for (int i = 0; i < got; ++i) {
            std::snprintf(digits, sizeof(digits), "%02x", descriptor[i]);
            own += digits;
        }
        EXPECT_EQ(reported, own) << name;
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

// HUB_PORT_EXPECT=busy: the daemon holds the claim of 1-3 port 1; free: it let go.
TEST(GuestHubPorts, ClaimOfTheDevicePort) {
    // An unset HUB_PORT_EXPECT fails the test; it is not skipped.
    const char* expect = std::getenv("HUB_PORT_EXPECT");
    ASSERT_TRUE(expect);
    UniqueFd fd = openNode("1-3");
    ASSERT_TRUE(fd);
    unsigned port = 1;
    // Claiming port 1 on hub 1-3's node fails with EBUSY while another opener of the hub holds
    // that claim.
    int rc = ::ioctl(fd.get(), USBDEVFS_CLAIM_PORT, &port);
    if (std::string(expect) == "busy") {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EBUSY);
    } else {
        EXPECT_EQ(rc, 0) << std::strerror(errno);
        // The test releases its own claim at once, so the port is left free again.
        EXPECT_EQ(::ioctl(fd.get(), USBDEVFS_RELEASE_PORT, &port), 0);
    }
}

}  // namespace
