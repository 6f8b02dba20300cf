// Runs inside the QEMU guest (vm lane): usbfs on the real kernel, against the
// emulated devices and the SourceSink gadget the guest sets up.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/unique_fd.h"

namespace {

using tavlink::UniqueFd;

std::string sysfsDevice(const std::string& name) { return "/sys/bus/usb/devices/" + name; }

// The value stays -1 when the file cannot be opened.
int readNumber(const std::string& path) {
    std::ifstream file(path);
    int value = -1;
    file >> value;
    return value;
}

// Reads until end of file, retrying after EINTR. Any other read error also ends the loop and
// returns the bytes gathered up to that point.
std::vector<unsigned char> readAll(int fd) {
    std::vector<unsigned char> bytes;
    unsigned char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Zero-pads the bus and device numbers to three digits: busnum 1 and devnum 3 give
// "/dev/bus/usb/001/003". A missing attribute reads as -1, which gives a path that will not open.
std::string nodePath(const std::string& name) {
    char path[64];
    std::snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d", readNumber(sysfsDevice(name) + "/busnum"),
                  readNumber(sysfsDevice(name) + "/devnum"));
    return path;
}

UniqueFd openNode(const std::string& name) { return UniqueFd(::open(nodePath(name).c_str(), O_RDWR | O_CLOEXEC)); }

constexpr const char* kGadget = "3-1";  // SourceSink on dummy_hcd
// Bit 7 marks direction: 0x81 is IN endpoint 1 and 0x02 is OUT endpoint 2.
constexpr unsigned char kSourceEndpoint = 0x81;
constexpr unsigned char kSinkEndpoint = 0x02;

TEST(GuestUsbfs, XhciReportsMmapButNoBulkContinuation) {
    UniqueFd fd = openNode("1-1");
    ASSERT_TRUE(fd.valid()) << nodePath("1-1") << ": " << strerror(errno);
    __u32 caps = 0;
    ASSERT_EQ(ioctl(fd.get(), USBDEVFS_GET_CAPABILITIES, &caps), 0) << strerror(errno);
    EXPECT_TRUE(caps & USBDEVFS_CAP_MMAP);
    EXPECT_FALSE(caps & USBDEVFS_CAP_BULK_CONTINUATION);
}

TEST(GuestUsbfs, DescriptorsThroughUsbfsEqualSysfs) {
    for (const char* name : {"1-1", "1-2", "1-3", "1-3.1", "1-5", "2-6", "3-1", "usb1", "usb2", "usb3"}) {
        SCOPED_TRACE(name);
        UniqueFd sysfs(::open((sysfsDevice(name) + "/descriptors").c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd node = openNode(name);
        ASSERT_TRUE(sysfs.valid() && node.valid());
        std::vector<unsigned char> fromSysfs = readAll(sysfs.get());
        // The smallest valid result is an 18-byte device descriptor followed by a 9-byte
        // configuration descriptor.
        ASSERT_GE(fromSysfs.size(), 18u + 9u);
        EXPECT_EQ(readAll(node.get()), fromSysfs);
    }
}

class GadgetBulk : public ::testing::Test {
protected:
    // Both endpoints get CLEAR_HALT after interface 0 is claimed, so a stall left by an earlier
    // test, such as the sink refusing a non-zero byte, does not fail this one.
    void SetUp() override {
        fd_ = openNode(kGadget);
        ASSERT_TRUE(fd_.valid()) << nodePath(kGadget) << ": " << strerror(errno);
        unsigned int interface = 0;
        ASSERT_EQ(ioctl(fd_.get(), USBDEVFS_CLAIMINTERFACE, &interface), 0) << strerror(errno);
        for (unsigned int endpoint : {kSourceEndpoint, kSinkEndpoint}) {
            ASSERT_EQ(ioctl(fd_.get(), USBDEVFS_CLEAR_HALT, &endpoint), 0) << strerror(errno);
        }
    }
    UniqueFd fd_;
};

// The gadget runs SourceSink's default pattern: the source sends zeros and the
// sink stalls its endpoint on any other byte.
TEST_F(GadgetBulk, SynchronousTransfersBothWays) {
    std::vector<unsigned char> buffer(4096, 0);
    usbdevfs_bulktransfer out{kSinkEndpoint, static_cast<unsigned>(buffer.size()), 5000, buffer.data()};
    EXPECT_EQ(ioctl(fd_.get(), USBDEVFS_BULK, &out), static_cast<int>(buffer.size())) << strerror(errno);
    // The buffer is filled with 0x5a before the IN transfer, so an all-zero count afterwards
    // proves the source wrote every byte.
    std::fill(buffer.begin(), buffer.end(), 0x5a);
    usbdevfs_bulktransfer in{kSourceEndpoint, static_cast<unsigned>(buffer.size()), 5000, buffer.data()};
    EXPECT_EQ(ioctl(fd_.get(), USBDEVFS_BULK, &in), static_cast<int>(buffer.size())) << strerror(errno);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), static_cast<long>(buffer.size()));
}

TEST_F(GadgetBulk, QueuedUrbsAllReapWithTheirData) {
    constexpr std::size_t kUrbs = 8;
    constexpr int kLength = 16384;
    std::array<usbdevfs_urb, kUrbs> urbs{};
    std::vector<std::vector<unsigned char>> buffers(kUrbs, std::vector<unsigned char>(kLength));
    for (std::size_t i = 0; i < kUrbs; ++i) {
        usbdevfs_urb& urb = urbs[i];
        urb.type = USBDEVFS_URB_TYPE_BULK;
        // Even indices read from the source and odd ones write to the sink. The vectors start
        // zeroed, so the sink accepts each OUT buffer.
        urb.endpoint = i % 2 ? kSinkEndpoint : kSourceEndpoint;
        urb.buffer = buffers[i].data();
        urb.buffer_length = kLength;
        urb.usercontext = &urbs[i];
        ASSERT_EQ(ioctl(fd_.get(), USBDEVFS_SUBMITURB, &urb), 0) << "urb " << i << ": " << strerror(errno);
    }
    // URBs are reaped in whatever order they finish; each reap checks only status and length, not
    // which URB came back.
    for (std::size_t reaped = 0; reaped < kUrbs; ++reaped) {
        usbdevfs_urb* done = nullptr;
        int rc;
        do {
            // REAPURB blocks until a URB completes and is retried when a signal interrupts it.
            rc = ioctl(fd_.get(), USBDEVFS_REAPURB, &done);
        } while (rc < 0 && errno == EINTR);
        ASSERT_EQ(rc, 0) << strerror(errno);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->status, 0);
        EXPECT_EQ(done->actual_length, kLength) << "endpoint " << int(done->endpoint);
    }
    // Only the even, IN buffers are checked for the source's zeros.
    for (std::size_t i = 0; i < kUrbs; i += 2) {
        EXPECT_EQ(std::count(buffers[i].begin(), buffers[i].end(), 0), kLength) << "urb " << i;
    }
}

}  // namespace
