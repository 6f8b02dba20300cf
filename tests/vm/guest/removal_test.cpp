// Runs inside the QEMU guest (vm lane), started by the hot-removal case: the
// host removes the device while a URB is in flight.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/unique_fd.h"

namespace {

using tavlink::UniqueFd;

int readNumber(const std::string& path) {
    std::ifstream file(path);
    int value = -1;
    file >> value;
    return value;
}

// TAVLINK_VM_DEVICE names a HID device (sysfs name) the host removes once
// TAVLINK_VM_SIGNAL exists; its interrupt IN endpoint 0x81 stays silent.
TEST(HotRemoval, UrbInFlightReapsShutdownThenEveryCallFailsNoDevice) {
    const char* name = std::getenv("TAVLINK_VM_DEVICE");
    const char* signal = std::getenv("TAVLINK_VM_SIGNAL");
    if (!name || !signal) GTEST_SKIP() << "run by the hot-removal case only";
    std::string sysfs = std::string("/sys/bus/usb/devices/") + name;
    char node[64];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d", readNumber(sysfs + "/busnum"),
                  readNumber(sysfs + "/devnum"));
    UniqueFd fd(::open(node, O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << node << ": " << strerror(errno);

    usbdevfs_ioctl disconnect{0, USBDEVFS_DISCONNECT, nullptr};
    ioctl(fd.get(), USBDEVFS_IOCTL, &disconnect);  // fails with ENODATA when no driver is bound
    unsigned int interface = 0;
    ASSERT_EQ(ioctl(fd.get(), USBDEVFS_CLAIMINTERFACE, &interface), 0) << strerror(errno);
    unsigned char buffer[8];
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
    urb.endpoint = 0x81;
    urb.buffer = buffer;
    urb.buffer_length = sizeof(buffer);
    ASSERT_EQ(ioctl(fd.get(), USBDEVFS_SUBMITURB, &urb), 0) << strerror(errno);
    { std::ofstream(signal) << "submitted\n"; }

    // usbfs signals a reapable URB, and a disconnect, through poll.
    pollfd wait{fd.get(), POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, 120000);
    } while (ready < 0 && errno == EINTR);
    ASSERT_EQ(ready, 1) << "device not removed within 120 s";
    usbdevfs_urb* done = nullptr;
    ASSERT_EQ(ioctl(fd.get(), USBDEVFS_REAPURBNDELAY, &done), 0) << strerror(errno);
    ASSERT_EQ(done, &urb);
    EXPECT_EQ(urb.status, -ESHUTDOWN);

    EXPECT_EQ(ioctl(fd.get(), USBDEVFS_REAPURBNDELAY, &done), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(ioctl(fd.get(), USBDEVFS_SUBMITURB, &urb), -1);
    EXPECT_EQ(errno, ENODEV);
    __u32 caps = 0;
    EXPECT_EQ(ioctl(fd.get(), USBDEVFS_GET_CAPABILITIES, &caps), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
