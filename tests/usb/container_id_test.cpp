/*
 * Tests the BOS descriptor walk that finds a container id, and the two-step read that fetches the
 * descriptor through a DescriptorReader. bos() assembles descriptors byte by byte with a settable
 * wTotalLength. FakeBosDevice answers reads the way the kernel does and counts them. The last
 * check runs the real usbfs reader against a file that is not a usbfs node.
 */
#include "usb/container_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavlink {
namespace {

const ContainerId kId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                         0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Four header bytes plus the 16 id bytes give 20, which matches the leading length byte.
std::vector<std::uint8_t> containerIdCapability() {
    std::vector<std::uint8_t> c = {20, 0x10, 4, 0};
    for (std::uint8_t b : kId) c.push_back(b);
    return c;
}

// A BOS descriptor with the given capabilities; wTotalLength as given or the real length.
std::vector<std::uint8_t> bos(std::vector<std::vector<std::uint8_t>> caps, int total = -1) {
    // wTotalLength (bytes 2 and 3) starts as 0 and is patched after the capabilities are appended,
    // low byte first. 300 becomes 44, 1.
    std::vector<std::uint8_t> d = {5, 0x0f, 0, 0, static_cast<std::uint8_t>(caps.size())};
    for (const auto& c : caps) {
        for (std::uint8_t b : c) d.push_back(b);
    }
    std::size_t t = total < 0 ? d.size() : static_cast<std::size_t>(total);
    d[2] = static_cast<std::uint8_t>(t);
    d[3] = static_cast<std::uint8_t>(t >> 8);
    return d;
}

const std::vector<std::uint8_t> kUsb2Extension = {7, 0x10, 2, 2, 0, 0, 0};
const std::vector<std::uint8_t> kSuperSpeed = {10, 0x10, 3, 0, 0x0e, 0, 1, 10, 0xff, 0x07};

TEST(BosDescriptor, ContainerIdWalk) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> descriptor;
        std::size_t length;  // bytes handed to the walk
        bool found;
    };
    auto full = bos({kUsb2Extension, kSuperSpeed, containerIdCapability()});
    // A leading length of 0 gives the walk no way past that capability, so the container id behind
    // it is not expected to be found.
    auto zeroFirst = bos({{0, 0x10, 2}, containerIdCapability()});
    // The first capability claims 200 bytes, more than the whole descriptor.
    auto overlong = bos({{200, 0x10, 2, 0, 0, 0, 0}, containerIdCapability()});
    // A container-id capability of only 8 bytes.
    auto shortCapability = bos({{8, 0x10, 4, 0, 1, 2, 3, 4}});
    // "truncated before it" hands over 22 bytes: the 5-byte header, the 7-byte extension and the
    // 10-byte SuperSpeed capability, stopping just before the id.
    Case cases[] = {
        {"after other capabilities", full, full.size(), true},
        {"truncated inside the id", full, full.size() - 1, false},
        {"truncated before it", full, 5 + 7 + 10, false},
        {"header only", full, 5, false},
        {"zero-length capability first", zeroFirst, zeroFirst.size(), false},
        {"capability longer than the total", overlong, overlong.size(), false},
        {"container id shorter than 20 bytes", shortCapability, shortCapability.size(), false},
        {"no capabilities", bos({kUsb2Extension}), 12, false},
    };
    for (const Case& c : cases) {
        ContainerId out{};
        // A failed walk must leave out exactly as it was, here all zero.
        ContainerId before = out;
        EXPECT_EQ(parseBosContainerId(c.descriptor.data(), c.length, out), c.found) << c.what;
        EXPECT_EQ(out, c.found ? kId : before) << c.what;
    }
}

// A device answering GET_DESCRIPTOR(BOS) with the given bytes, as the kernel
// returns them: at most what was asked for, fewer when the device sends fewer.
struct FakeBosDevice {
    std::vector<std::uint8_t> answer;
    int calls = 0;
    DescriptorReader reader() {
        return [this](std::uint16_t value, std::uint8_t* data, std::uint16_t length) {
            ++calls;
            EXPECT_EQ(value, 0x0F00);
            // Copies at most length bytes, like a device answering a shorter request with only the
            // first part of its descriptor.
            std::size_t n = std::min<std::size_t>(length, answer.size());
            std::memcpy(data, answer.data(), n);
            return static_cast<int>(n);
        };
    }
};

TEST(BosDescriptor, ReadInTwoSteps) {
    FakeBosDevice device{bos({kSuperSpeed, containerIdCapability()})};
    ContainerId out{};
    EXPECT_TRUE(readContainerId(device.reader(), out));
    EXPECT_EQ(out, kId);
    // Two reads are expected, presumably one to learn the total length and one to fetch the whole
    // descriptor.
    EXPECT_EQ(device.calls, 2);
}

TEST(BosDescriptor, ShortAnswersAndFailures) {
    ContainerId out{};
    // wTotalLength claims more than the device sends: only what arrived is walked.
    FakeBosDevice liar{bos({kSuperSpeed, containerIdCapability()}, 300)};
    // 5 + 10 + 12 = 27 bytes arrive, so the 20-byte container id capability is cut off after 12 of
    // them.
    liar.answer.resize(5 + 10 + 12);
    EXPECT_FALSE(readContainerId(liar.reader(), out));
    FakeBosDevice noCaps{bos({})};
    EXPECT_FALSE(readContainerId(noCaps.reader(), out));
    // With no capabilities, only one read is expected.
    EXPECT_EQ(noCaps.calls, 1);
    EXPECT_FALSE(readContainerId([](std::uint16_t, std::uint8_t*, std::uint16_t) { return -1; }, out));
    // None of the failures above may have written into out.
    EXPECT_EQ(out, ContainerId{});
    // A regular file is no usbfs node: the ioctl fails and nothing is read.
    EXPECT_FALSE(readContainerId(usbfsDescriptorReader(adoptUsbfsDescriptor(::open("/dev/null", O_RDWR | O_CLOEXEC))), out));
}

}  // namespace
}  // namespace tavlink
