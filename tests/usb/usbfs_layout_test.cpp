// The usbfs records the daemon hands the kernel, read byte by byte at the
// offsets the target architecture's kernel headers give, and both checked
// against that architecture's data model (on 32-bit ARM a URB is 44 bytes and
// every record that holds a pointer is smaller than on a 64-bit host).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/usb/engine_fixture.h"
#include "tests/usb/usbfs_kernel_abi.h"
#include "usb/container_id.h"
#include "usb/usbfs_file.h"

namespace tavlink::test {
namespace {

// Every field of UsbfsKernelAbi as {offset-or-size on ILP32, on LP64}.
struct Expected {
    // Label printed with a failed comparison, so the mismatching field can be found without a
    // debugger.
    const char* name;
    // Pointer to member, so one loop can read the same field out of any UsbfsKernelAbi value with
    // abi.*member.
    std::size_t UsbfsKernelAbi::*member;
    // Expected value on 32-bit and on 64-bit pointers. They differ only where a pointer or its
    // alignment is involved. For example, urb.buffer follows four bytes of type and endpoint plus
    // padding, then status and flags, which puts it at 12 on ILP32; on LP64 the 8-byte pointer is
    // aligned up from 12 to 16.
    std::size_t ilp32, lp64;
};

// urb.number_of_packets and urb.stream_id have the same offset, so the two share storage.
// urb.iso_frame_desc equals the urb size, so the packet descriptors begin right where the fixed
// part ends, 44 bytes in on ILP32.
const Expected kExpected[] = {
    {"urb size", &UsbfsKernelAbi::urbSize, 44, 56},
    {"urb.type", &UsbfsKernelAbi::urbType, 0, 0},
    {"urb.endpoint", &UsbfsKernelAbi::urbEndpoint, 1, 1},
    {"urb.status", &UsbfsKernelAbi::urbStatus, 4, 4},
    {"urb.flags", &UsbfsKernelAbi::urbFlags, 8, 8},
    {"urb.buffer", &UsbfsKernelAbi::urbBuffer, 12, 16},
    {"urb.buffer_length", &UsbfsKernelAbi::urbBufferLength, 16, 24},
    {"urb.actual_length", &UsbfsKernelAbi::urbActualLength, 20, 28},
    {"urb.start_frame", &UsbfsKernelAbi::urbStartFrame, 24, 32},
    {"urb.number_of_packets", &UsbfsKernelAbi::urbNumberOfPackets, 28, 36},
    {"urb.stream_id", &UsbfsKernelAbi::urbStreamId, 28, 36},
    {"urb.error_count", &UsbfsKernelAbi::urbErrorCount, 32, 40},
    {"urb.signr", &UsbfsKernelAbi::urbSignr, 36, 44},
    {"urb.usercontext", &UsbfsKernelAbi::urbUsercontext, 40, 48},
    {"urb.iso_frame_desc", &UsbfsKernelAbi::urbIsoFrameDesc, 44, 56},
    {"iso packet size", &UsbfsKernelAbi::isoPacketSize, 12, 12},
    {"iso.length", &UsbfsKernelAbi::isoPacketLength, 0, 0},
    {"iso.actual_length", &UsbfsKernelAbi::isoPacketActualLength, 4, 4},
    {"iso.status", &UsbfsKernelAbi::isoPacketStatus, 8, 8},
    {"ctrltransfer size", &UsbfsKernelAbi::ctrlSize, 16, 24},
    {"ctrl.bRequestType", &UsbfsKernelAbi::ctrlRequestType, 0, 0},
    {"ctrl.bRequest", &UsbfsKernelAbi::ctrlRequest, 1, 1},
    {"ctrl.wValue", &UsbfsKernelAbi::ctrlValue, 2, 2},
    {"ctrl.wIndex", &UsbfsKernelAbi::ctrlIndex, 4, 4},
    {"ctrl.wLength", &UsbfsKernelAbi::ctrlLength, 6, 6},
    {"ctrl.timeout", &UsbfsKernelAbi::ctrlTimeout, 8, 8},
    {"ctrl.data", &UsbfsKernelAbi::ctrlData, 12, 16},
    {"ioctl size", &UsbfsKernelAbi::ioctlSize, 12, 16},
    {"ioctl.ifno", &UsbfsKernelAbi::ioctlIfno, 0, 0},
    {"ioctl.ioctl_code", &UsbfsKernelAbi::ioctlCode, 4, 4},
    {"ioctl.data", &UsbfsKernelAbi::ioctlData, 8, 8},
    {"getdriver size", &UsbfsKernelAbi::getdriverSize, 260, 260},
    {"getdriver.interface", &UsbfsKernelAbi::getdriverInterface, 0, 0},
    {"getdriver.driver", &UsbfsKernelAbi::getdriverDriver, 4, 4},
    {"disconnect_claim size", &UsbfsKernelAbi::claimSize, 264, 264},
    {"disconnect_claim.interface", &UsbfsKernelAbi::claimInterface, 0, 0},
    {"disconnect_claim.flags", &UsbfsKernelAbi::claimFlags, 4, 4},
    {"disconnect_claim.driver", &UsbfsKernelAbi::claimDriver, 8, 8},
    {"setinterface size", &UsbfsKernelAbi::setinterfaceSize, 8, 8},
    {"setinterface.interface", &UsbfsKernelAbi::setinterfaceInterface, 0, 0},
    {"setinterface.altsetting", &UsbfsKernelAbi::setinterfaceAltsetting, 4, 4},
    {"streams size", &UsbfsKernelAbi::streamsSize, 8, 8},
    {"streams.num_streams", &UsbfsKernelAbi::streamsNumStreams, 0, 0},
    {"streams.num_eps", &UsbfsKernelAbi::streamsNumEps, 4, 4},
    {"streams.eps", &UsbfsKernelAbi::streamsEps, 8, 8},
    {"pointer size", &UsbfsKernelAbi::pointerSize, 4, 8},
};

// Request numbers: direction, argument size, 'U' and the number (the size is
// the one that differs between the data models).
const unsigned long kRequestsIlp32[kUsbfsKernelRequestCount] = {
    0xC0105500, 0x80085504, 0x80045505, 0x41045508, 0x802C550A, 0x0000550B, 0x4004550D,
    0x80045510, 0xC00C5512, 0x00005514, 0x80045515, 0x00005516, 0x00005517, 0x80045518,
    0x80045519, 0x8004551A, 0x8108551B, 0x8008551C, 0x8008551D, 0x80045503,
};
// Used in place of kRequestsIlp32 when kIlp32 is false. The entries follow the order of
// usbfsKernelRequestNames, so index i of both tables is the same request.
const unsigned long kRequestsLp64[kUsbfsKernelRequestCount] = {
    0xC0185500, 0x80085504, 0x80045505, 0x41045508, 0x8038550A, 0x0000550B, 0x4008550D,
    0x80045510, 0xC0105512, 0x00005514, 0x80045515, 0x00005516, 0x00005517, 0x80045518,
    0x80045519, 0x8004551A, 0x8108551B, 0x8008551C, 0x8008551D, 0x80045503,
};

// Decided by this test binary's own pointer size, so a 32-bit build checks the ILP32 column and a
// 64-bit build the LP64 column.
constexpr bool kIlp32 = sizeof(void*) == 4;

// The daemon's own build of the same records and requests.
UsbfsKernelAbi daemonAbi() {
    // The same positional order as usbfsKernelAbi, but compiled as C++ with whatever definitions
    // this unit's includes bring in. Any record that differs from the kernel headers' reading
    // therefore shows up as a named mismatch in the second test.
    return UsbfsKernelAbi{
        sizeof(usbdevfs_urb), offsetof(usbdevfs_urb, type), offsetof(usbdevfs_urb, endpoint),
        offsetof(usbdevfs_urb, status), offsetof(usbdevfs_urb, flags), offsetof(usbdevfs_urb, buffer),
        offsetof(usbdevfs_urb, buffer_length), offsetof(usbdevfs_urb, actual_length),
        offsetof(usbdevfs_urb, start_frame), offsetof(usbdevfs_urb, number_of_packets),
        offsetof(usbdevfs_urb, stream_id), offsetof(usbdevfs_urb, error_count), offsetof(usbdevfs_urb, signr),
        offsetof(usbdevfs_urb, usercontext), offsetof(usbdevfs_urb, iso_frame_desc),
        sizeof(usbdevfs_iso_packet_desc), offsetof(usbdevfs_iso_packet_desc, length),
        offsetof(usbdevfs_iso_packet_desc, actual_length), offsetof(usbdevfs_iso_packet_desc, status),
        sizeof(usbdevfs_ctrltransfer), offsetof(usbdevfs_ctrltransfer, bRequestType),
        offsetof(usbdevfs_ctrltransfer, bRequest), offsetof(usbdevfs_ctrltransfer, wValue),
        offsetof(usbdevfs_ctrltransfer, wIndex), offsetof(usbdevfs_ctrltransfer, wLength),
        offsetof(usbdevfs_ctrltransfer, timeout), offsetof(usbdevfs_ctrltransfer, data),
        sizeof(usbdevfs_ioctl), offsetof(usbdevfs_ioctl, ifno), offsetof(usbdevfs_ioctl, ioctl_code),
        offsetof(usbdevfs_ioctl, data),
        sizeof(usbdevfs_getdriver), offsetof(usbdevfs_getdriver, interface), offsetof(usbdevfs_getdriver, driver),
        sizeof(usbdevfs_disconnect_claim), offsetof(usbdevfs_disconnect_claim, interface),
        offsetof(usbdevfs_disconnect_claim, flags), offsetof(usbdevfs_disconnect_claim, driver),
        sizeof(usbdevfs_setinterface), offsetof(usbdevfs_setinterface, interface),
        offsetof(usbdevfs_setinterface, altsetting),
        sizeof(usbdevfs_streams), offsetof(usbdevfs_streams, num_streams), offsetof(usbdevfs_streams, num_eps),
        offsetof(usbdevfs_streams, eps),
        sizeof(void*),
    };
}

// Request numbers as this C++ unit's includes define them, index by index in the order of
// usbfsKernelRequestNames.
const unsigned long kDaemonRequests[kUsbfsKernelRequestCount] = {
    USBDEVFS_CONTROL,          USBDEVFS_SETINTERFACE,  USBDEVFS_SETCONFIGURATION, USBDEVFS_GETDRIVER,
    USBDEVFS_SUBMITURB,        USBDEVFS_DISCARDURB,    USBDEVFS_REAPURBNDELAY,    USBDEVFS_RELEASEINTERFACE,
    USBDEVFS_IOCTL,            USBDEVFS_RESET,         USBDEVFS_CLEAR_HALT,       USBDEVFS_DISCONNECT,
    USBDEVFS_CONNECT,          USBDEVFS_CLAIM_PORT,    USBDEVFS_RELEASE_PORT,     USBDEVFS_GET_CAPABILITIES,
    USBDEVFS_DISCONNECT_CLAIM, USBDEVFS_ALLOC_STREAMS, USBDEVFS_FREE_STREAMS,     USBDEVFS_RESETEP,
};

// Copies sizeof(T) bytes from a byte offset with memcpy, so unaligned offsets and reading one type
// out of another's storage stay defined. The caller must keep offset plus sizeof(T) inside the
// record.
template <typename T>
T readAt(const void* record, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
    return value;
}

// A pointer field as the kernel reads it: pointerSize bytes at offset.
std::uintptr_t pointerAt(const void* record, std::size_t offset, std::size_t pointerSize) {
    // On a 4-byte pointer model only four bytes are read and then zero-extended. The result
    // therefore compares equal to a uintptr_t taken from a real pointer on either data model.
    return pointerSize == 4 ? readAt<std::uint32_t>(record, offset) : readAt<std::uint64_t>(record, offset);
}

// Looks a request number up by name, in a linear search over the kernel-header tables. An unknown
// name records a test failure and yields 0.
unsigned long request(const char* name) {
    unsigned long values[kUsbfsKernelRequestCount];
    usbfsKernelRequests(&values);
    for (int i = 0; i < kUsbfsKernelRequestCount; ++i) {
        if (std::strcmp(usbfsKernelRequestNames[i], name) == 0) return values[i];
    }
    ADD_FAILURE() << name;
    return 0;
}

}  // namespace

// Checks the C unit's reading against the hard-coded column for this build's data model. It covers
// every record size and offset and all kUsbfsKernelRequestCount request numbers.
TEST(UsbfsLayout, TargetKernelHeadersHaveTheTargetsDataModel) {
    const UsbfsKernelAbi kernel = usbfsKernelAbi();
    for (const Expected& e : kExpected) {
        EXPECT_EQ(kernel.*e.member, kIlp32 ? e.ilp32 : e.lp64) << e.name;
    }
    unsigned long values[kUsbfsKernelRequestCount];
    usbfsKernelRequests(&values);
    for (int i = 0; i < kUsbfsKernelRequestCount; ++i) {
        EXPECT_EQ(values[i], kIlp32 ? kRequestsIlp32[i] : kRequestsLp64[i]) << usbfsKernelRequestNames[i];
    }
}

// Compares the daemon's reading with the C unit's field by field, then the request numbers index
// by index. kExpected serves here only as the list of members and their names; its numbers are not
// used.
TEST(UsbfsLayout, DaemonIsBuiltWithTheKernelsRecordsAndRequests) {
    const UsbfsKernelAbi kernel = usbfsKernelAbi();
    const UsbfsKernelAbi daemon = daemonAbi();
    for (const Expected& e : kExpected) EXPECT_EQ(daemon.*e.member, kernel.*e.member) << e.name;
    unsigned long values[kUsbfsKernelRequestCount];
    usbfsKernelRequests(&values);
    for (int i = 0; i < kUsbfsKernelRequestCount; ++i) {
        EXPECT_EQ(kDaemonRequests[i], values[i]) << usbfsKernelRequestNames[i];
    }
}

namespace {

// A node that reads each control request the way the kernel does, from the
// raw bytes, and answers a descriptor of the length asked for.
class RawControlNode : public UsbfsFile {
public:
    // Handles the request the way the kernel would, reading wLength and the data pointer from the
    // raw argument at the header-given offsets rather than through the C++ struct. It then writes
    // wLength bytes of 0xa0, 0xa1 and so on, and returns the count as the number of bytes
    // transferred.
    int ioctl(unsigned long requestNumber, void* argument) override {
        const UsbfsKernelAbi abi = usbfsKernelAbi();
        requests.push_back(requestNumber);
        // Keeps a copy of the first ctrlSize bytes, so the test can inspect the request after the
        // call has returned.
        raw.assign(static_cast<unsigned char*>(argument), static_cast<unsigned char*>(argument) + abi.ctrlSize);
        const auto length = readAt<std::uint16_t>(argument, abi.ctrlLength);
        // The integer can be turned back into a pointer because pointerAt returns the full pointer
        // value for this build's pointer size.
        auto* data = reinterpret_cast<std::uint8_t*>(pointerAt(argument, abi.ctrlData, abi.pointerSize));
        for (std::uint16_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(0xa0 + i);
        return length;
    }
    // Reaping always fails with ENODEV; these tests only use ioctl.
    int reap(usbdevfs_urb**) override {
        errno = ENODEV;
        return -1;
    }
    void interruptReap() override {}
    void* mapMemory(std::size_t) override { return nullptr; }

    // Every request number received, in call order. The test expects this to hold exactly one
    // CONTROL.
    std::vector<unsigned long> requests;
    std::vector<unsigned char> raw;
};

}  // namespace

// Drives usbfsDescriptorReader over the fake node and checks each setup field at the kernel's
// offsets. With 5 bytes asked for, wLength is 5, the reply bytes run from 0xa0 to 0xa4, and the
// reader returns 5.
TEST(UsbfsLayout, ControlRequestReachesTheKernelInItsLayout) {
    auto node = std::make_shared<RawControlNode>();
    DescriptorReader read = usbfsDescriptorReader(node);
    std::uint8_t data[5] = {};
    ASSERT_EQ(read(0x0f00, data, sizeof data), 5);
    const UsbfsKernelAbi abi = usbfsKernelAbi();
    // Exactly one ioctl must have been made, and it must carry the CONTROL number from the kernel
    // headers.
    ASSERT_EQ(node->requests, std::vector<unsigned long>{request("CONTROL")});
    const unsigned char* raw = node->raw.data();
    // The checks below expect request type 0x80, request 6, wValue as passed to read, wIndex 0 and
    // a timeout of 500 milliseconds.
    EXPECT_EQ(readAt<std::uint8_t>(raw, abi.ctrlRequestType), 0x80);
    EXPECT_EQ(readAt<std::uint8_t>(raw, abi.ctrlRequest), 6);
    EXPECT_EQ(readAt<std::uint16_t>(raw, abi.ctrlValue), 0x0f00);
    EXPECT_EQ(readAt<std::uint16_t>(raw, abi.ctrlIndex), 0);
    EXPECT_EQ(readAt<std::uint16_t>(raw, abi.ctrlLength), 5);
    EXPECT_EQ(readAt<std::uint32_t>(raw, abi.ctrlTimeout), 500u);
    // The data pointer must be the caller's own buffer. The fake node writes through it, and the
    // checks on data[0] and data[4] show the reply arrived there.
    EXPECT_EQ(pointerAt(raw, abi.ctrlData, abi.pointerSize), reinterpret_cast<std::uintptr_t>(data));
    EXPECT_EQ(data[0], 0xa0);
    EXPECT_EQ(data[4], 0xa4);
}

// Empty subclass of EngineTest, so the URB cases run under their own suite name.
class UsbfsUrbLayout : public EngineTest {};

// Bulk, isochronous and control URBs as the kernel reads them at submission.
TEST_F(UsbfsUrbLayout, UrbsReachTheKernelInItsLayout) {
    const UsbfsKernelAbi abi = usbfsKernelAbi();
    std::vector<std::uint8_t> out(10, 0x55);
    // A ten-byte bulk OUT on endpoint 0x02 with stream 7. The stream id shares its offset with
    // number_of_packets, which is why the table below expects 7 in that column.
    auto bulk = bulkOp(0x02, 10, out.data(), results.transfer(1));
    bulk->streamId = 7;
    queueDeviceOp(std::move(bulk));
    // Waiting for each URB to become pending before queueing the next keeps pending() in
    // submission order. That order makes urbs[0], urbs[1] and urbs[2] the bulk, iso and control
    // URBs.
    ASSERT_TRUE(device->waitPending(1));

    std::vector<std::uint8_t> isoIn(3 * 64);
    // Packet descriptors in the kernel's 12-byte layout with the length first. The loop writes the
    // lengths 16, 24 and 32.
    std::vector<std::uint8_t> packets(3 * kIsoPacketDescriptorSize, 0);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::uint32_t length = 16 + 8 * i;
        std::memcpy(packets.data() + i * kIsoPacketDescriptorSize, &length, sizeof length);
    }
    auto iso = std::make_unique<DeviceOp>();
    iso->deviceAddress = kAddress;
    iso->kind = kOpIsoTransfer;
    iso->endpoint = 0x83;
    iso->isoInBuffer = isoIn.data();
    iso->isoPackets = packets.data();
    iso->isoPacketCount = 3;
    iso->connectionId = 9;
    iso->isoCallback = results.transfer(2);
    queueDeviceOp(std::move(iso));
    ASSERT_TRUE(device->waitPending(2));

    std::uint8_t descriptor[18] = {};
    // Asks for 18 bytes of descriptor. The engine turns this into one control URB whose buffer
    // holds the 8-byte setup packet followed by room for the data stage.
    queueDeviceOp(controlOp({0x80, 6, 0, 1, 0, 0, 18, 0}, descriptor, results.transfer(3)));
    ASSERT_TRUE(device->waitPending(3));

    std::vector<usbdevfs_urb*> urbs = device->pending();
    ASSERT_EQ(urbs.size(), 3u);
    // Expected fields for each URB. packetsOrStream is read at the shared
    // number_of_packets/stream_id offset. The iso length of 16 + 24 + 32 = 72 is the sum of the
    // packet lengths, and the control length of 8 + 18 = 26 is the setup packet plus the data
    // stage.
    struct Case {
        std::uint8_t type, endpoint;
        std::uint32_t flags;
        std::uintptr_t buffer;
        std::int32_t bufferLength, packetsOrStream;
    } cases[] = {
        {USBDEVFS_URB_TYPE_BULK, 0x02, 0, reinterpret_cast<std::uintptr_t>(out.data()), 10, 7},
        {USBDEVFS_URB_TYPE_ISO, 0x83, USBDEVFS_URB_ISO_ASAP, reinterpret_cast<std::uintptr_t>(isoIn.data()), 16 + 24 + 32,
         3},
        {USBDEVFS_URB_TYPE_CONTROL, 0x00, 0, 0, 8 + 18, 0},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const void* urb = urbs[i];
        EXPECT_EQ(readAt<std::uint8_t>(urb, abi.urbType), cases[i].type) << i;
        EXPECT_EQ(readAt<std::uint8_t>(urb, abi.urbEndpoint), cases[i].endpoint) << i;
        EXPECT_EQ(readAt<std::uint32_t>(urb, abi.urbFlags), cases[i].flags) << i;
        // The control URB's buffer belongs to the engine, so its address is not known here. It is
        // checked through its contents further down.
        if (cases[i].buffer) {
            EXPECT_EQ(pointerAt(urb, abi.urbBuffer, abi.pointerSize), cases[i].buffer) << i;
        }
        EXPECT_EQ(readAt<std::int32_t>(urb, abi.urbBufferLength), cases[i].bufferLength) << i;
        EXPECT_EQ(readAt<std::int32_t>(urb, abi.urbNumberOfPackets), cases[i].packetsOrStream) << i;
        // Every URB must carry a non-null user context.
        EXPECT_NE(pointerAt(urb, abi.urbUsercontext, abi.pointerSize), 0u) << i;
    }
    // The control URB's buffer starts with the setup packet, wLength as cut.
    const auto* setup = reinterpret_cast<const std::uint8_t*>(pointerAt(urbs[2], abi.urbBuffer, abi.pointerSize));
    EXPECT_EQ(setup[0], 0x80);
    EXPECT_EQ(setup[3], 1);
    EXPECT_EQ(setup[6], 18);
    // The packet descriptors follow the URB's fixed part directly.
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Descriptor i sits at iso_frame_desc + i * 12 on both data models; the third, for
        // example, is at 44 + 24 = 68 on ILP32.
        const std::size_t at = abi.urbIsoFrameDesc + i * abi.isoPacketSize;
        EXPECT_EQ(readAt<std::uint32_t>(urbs[1], at + abi.isoPacketLength), 16 + 8 * i) << i;
    }

    // Completing all three must answer each transfer exactly once, with three submissions in all.
    for (usbdevfs_urb* urb : urbs) device->complete(urb);
    ASSERT_TRUE(results.waitFor(3));
    EXPECT_EQ(device->submitted(), 3u);
    for (int id : {1, 2, 3}) EXPECT_EQ(results.get(id).calls, 1) << id;
}

}  // namespace tavlink::test
