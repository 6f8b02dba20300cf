// Runs on the host against the daemon in the QEMU guest (vm lane): binds real
// devices with use-device and drives them through the device requests over
// the forwarded port. TAVLINK_VM_PORT is the port, TAVLINK_VM_SNAPSHOT the
// guest's USB sysfs copied by the case, TAVLINK_VM_IMAGE the storage image
// QEMU serves as 2-6. This client sends no keep-alives while it waits for a
// reply, so the cases start the daemon with a long PingTimeout: emulated
// transfers on a loaded machine can take longer than the default.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/device_request_payloads.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/vm/host/guest_client.h"

namespace {

using tavlink::test::Bytes;
using tavlink::test::bulkPayload;
using tavlink::test::ClientMessage;
using tavlink::test::controlPayload;
using tavlink::test::isoPayload;
using tavlink::test::PayloadBuilder;
using tavlink::test::ProtocolClient;
using namespace tavlink::vmtest;
using namespace std::chrono_literals;

constexpr std::uint8_t kClearHalt = 26;
constexpr std::uint8_t kClearHaltResult = 27;
constexpr std::uint8_t kIsoTransfer = 36;
constexpr std::uint8_t kIsoResult = 37;
constexpr std::uint8_t kResetRestoreDevice = 51;
constexpr std::uint8_t kAllocStreams = 70;
constexpr std::uint8_t kAllocStreamsResult = 71;
constexpr std::uint8_t kFreeStreams = 72;
constexpr std::uint8_t kFreeStreamsResult = 73;
constexpr std::uint8_t kBulkStreamTransfer = 74;
constexpr std::uint8_t kIsoCompact = 77;

constexpr std::uint32_t kUrbInterrupt = 1;
constexpr std::uint32_t kUrbBulk = 3;

std::string snapshotLine(const std::string& name, const std::string& attribute) {
    std::ifstream file(env("TAVLINK_VM_SNAPSHOT") + "/" + name + "/" + attribute);
    std::string line;
    std::getline(file, line);
    return line;
}

Bytes snapshotDescriptors(const std::string& name) {
    return tavlink::test::readFileBytes(env("TAVLINK_VM_SNAPSHOT") + "/" + name + "/descriptors");
}

std::int32_t signedAt(const ClientMessage& m, std::size_t offset) { return static_cast<std::int32_t>(m.payloadU32(offset)); }

Bytes bytesAt(const ClientMessage& m, std::size_t offset, std::size_t size) {
    if (offset + size > m.payload.size()) return {};
    return Bytes(m.payload.begin() + static_cast<std::ptrdiff_t>(offset),
                 m.payload.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

Bytes setupPacket(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint16_t length) {
    return {requestType, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
}

// The first isochronous OUT endpoint of the configuration, with the interface
// and alternate setting it belongs to.
struct IsoEndpoint {
    int interface = -1;
    int alternate = -1;
    int endpoint = -1;
    std::uint32_t packetSize = 0;
    int interfaceCount = 0;
};

IsoEndpoint findIsoOut(const Bytes& d) {
    IsoEndpoint found;
    if (d.size() > 22) found.interfaceCount = d[22];
    int interface = -1, alternate = -1;
    for (std::size_t i = 18; i + 1 < d.size() && d[i] >= 2 && found.endpoint < 0; i += d[i]) {
        if (d[i + 1] == 4 && i + 3 < d.size()) {
            interface = d[i + 2];
            alternate = d[i + 3];
        } else if (d[i + 1] == 5 && i + 5 < d.size() && (d[i + 3] & 3) == 1 && !(d[i + 2] & 0x80)) {
            found = {interface, alternate, d[i + 2], static_cast<std::uint32_t>((d[i + 4] | d[i + 5] << 8) & 0x7ff),
                     found.interfaceCount};
        }
    }
    return found;
}

class GuestDeviceRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(env("TAVLINK_VM_SNAPSHOT").empty());
        ASSERT_TRUE(connectToGuest(client));
        ASSERT_TRUE(client.hello("vm-requests", "host", {5, 6, 0}));
    }

    // use device (25) answered by the bind result (39) with result 1.
    void use(const std::string& name) {
        address = addressOf(name);
        ClientMessage request = ClientMessage::of(kUseDevice);
        request.deviceAddress = address;
        ASSERT_TRUE(client.send(request));
        auto result = client.receiveType(kBindResult, 60s);
        ASSERT_TRUE(result) << "no bind result for " << name;
        ASSERT_EQ(result->deviceAddress, address);
        ASSERT_EQ(signedAt(*result, 0), 1) << "binding " << name;
    }

    void stopUsing() {
        ClientMessage request = ClientMessage::of(kStopUsingDevice);
        request.deviceAddress = address;
        ASSERT_TRUE(client.send(request));
        auto unbound = client.receiveType(kDeviceUnbound, 60s);
        ASSERT_TRUE(unbound) << "no device unbound message";
        EXPECT_EQ(unbound->deviceAddress, address);
    }

    // One request and its reply, matched by the echoed context.
    ClientMessage call(std::uint8_t type, Bytes payload, std::uint8_t replyType,
                       std::chrono::milliseconds timeout = 60s) {
        ClientMessage request = ClientMessage::of(type, std::move(payload));
        request.deviceAddress = address;
        request.context = {++sequence, 0x11111111, 0x22222222, 0x33333333, 0x44444444};
        EXPECT_TRUE(client.send(request));
        auto reply = client.receiveType(replyType, timeout);
        if (!reply) {
            ADD_FAILURE() << "no reply " << int(replyType) << " to request " << int(type);
            return {};
        }
        EXPECT_EQ(reply->context, request.context);
        EXPECT_EQ(reply->deviceAddress, address);
        return *reply;
    }

    // Control transfer: the reply is the echoed setup, status, actual length, then the IN data.
    ClientMessage control(const Bytes& setup, const Bytes& out = {}) {
        ClientMessage reply = call(kControlTransfer, controlPayload(0, 0, setup, out), kControlResult);
        EXPECT_EQ(bytesAt(reply, 0, 8), setup);
        return reply;
    }

    // The IN data of a control transfer that must succeed.
    Bytes controlIn(const Bytes& setup) {
        ClientMessage reply = control(setup);
        const std::size_t wLength = setup[6] | setup[7] << 8;
        EXPECT_EQ(reply.payload.size(), 16 + wLength);
        EXPECT_EQ(signedAt(reply, 8), 0) << "status";
        const auto actual = static_cast<std::size_t>(std::max(signedAt(reply, 12), 0));
        EXPECT_LE(actual, wLength);
        return bytesAt(reply, 16, std::min(actual, wLength));
    }

    // Bulk or interrupt transfer: the reply's first word is the status or the length moved.
    ClientMessage bulk(std::uint8_t endpoint, std::uint32_t urbType, std::uint32_t length, const Bytes& out = {}) {
        return call(kBulkTransfer, bulkPayload(endpoint, 0, urbType, length, out), kBulkResult);
    }

    std::int32_t bulkOut(std::uint8_t endpoint, const Bytes& out) {
        return signedAt(bulk(endpoint, kUrbBulk, static_cast<std::uint32_t>(out.size()), out), 0);
    }

    Bytes bulkIn(std::uint8_t endpoint, std::uint32_t length) {
        ClientMessage reply = bulk(endpoint, kUrbBulk, length);
        EXPECT_EQ(reply.payload.size(), 4u + length);
        const std::int32_t moved = signedAt(reply, 0);
        EXPECT_GE(moved, 0) << "bulk IN on " << int(endpoint);
        return bytesAt(reply, 4, static_cast<std::size_t>(std::clamp<std::int32_t>(moved, 0, length)));
    }

    std::int32_t simple(std::uint8_t type, Bytes payload, std::uint8_t replyType) {
        ClientMessage reply = call(type, std::move(payload), replyType);
        EXPECT_EQ(reply.payload.size(), 4u);
        return signedAt(reply, 0);
    }

    ProtocolClient client;
    std::uint32_t address = 0;
    std::uint32_t sequence = 0;
};

// GET_DESCRIPTOR for the device, the whole first configuration and the product
// string, on bound devices of each bus, against the guest's sysfs.
TEST_F(GuestDeviceRequests, ControlGetDescriptorMatchesSysfs) {
    for (const std::string name : {"1-1", "3-1", "2-6"}) {
        SCOPED_TRACE(name);
        const Bytes sysfs = snapshotDescriptors(name);
        ASSERT_GE(sysfs.size(), 18u + 9u);
        use(name);
        if (HasFatalFailure()) return;

        EXPECT_EQ(controlIn(setupPacket(0x80, 6, 0x0100, 0, 18)), Bytes(sysfs.begin(), sysfs.begin() + 18));

        const Bytes head = controlIn(setupPacket(0x80, 6, 0x0200, 0, 9));
        ASSERT_EQ(head.size(), 9u);
        const std::uint16_t total = static_cast<std::uint16_t>(head[2] | head[3] << 8);
        ASSERT_LE(18u + total, sysfs.size());
        EXPECT_EQ(controlIn(setupPacket(0x80, 6, 0x0200, 0, total)),
                  Bytes(sysfs.begin() + 18, sysfs.begin() + 18 + total));

        // Asking for more than the string holds: a short read with a zero tail.
        const std::uint8_t productIndex = sysfs[15];
        ASSERT_NE(productIndex, 0);
        const Bytes languages = controlIn(setupPacket(0x80, 6, 0x0300, 0, 255));
        ASSERT_GE(languages.size(), 4u);
        const std::uint16_t language = static_cast<std::uint16_t>(languages[2] | languages[3] << 8);
        ClientMessage reply = control(setupPacket(0x80, 6, static_cast<std::uint16_t>(0x0300 | productIndex), language, 255));
        ASSERT_EQ(reply.payload.size(), 16u + 255u);
        EXPECT_EQ(signedAt(reply, 8), 0);
        const std::int32_t actual = signedAt(reply, 12);
        ASSERT_GE(actual, 2);
        ASSERT_LT(actual, 255);
        EXPECT_EQ(reply.payload[16], actual) << "bLength";
        EXPECT_EQ(reply.payload[17], 3) << "string descriptor";
        std::string product;
        for (std::int32_t i = 2; i + 1 < actual; i += 2) product += static_cast<char>(reply.payload[16 + i]);
        EXPECT_EQ(product, snapshotLine(name, "product"));
        EXPECT_TRUE(std::all_of(reply.payload.begin() + 16 + actual, reply.payload.end(), [](auto b) { return b == 0; }));
        stopUsing();
    }
}

// The SourceSink gadget: OUT is taken whole, IN brings its pattern (zeros),
// in one URB and in transfers the engine cuts into many.
TEST_F(GuestDeviceRequests, SourceSinkBulkBothWays) {
    use("3-1");
    if (HasFatalFailure()) return;
    for (std::uint32_t length : {512u, 65536u, 1048576u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(bulkOut(0x02, Bytes(length, 0)), static_cast<std::int32_t>(length));
        const Bytes in = bulkIn(0x81, length);
        EXPECT_EQ(in.size(), length);
        EXPECT_EQ(static_cast<std::size_t>(std::count(in.begin(), in.end(), 0)), in.size()) << "SourceSink sends zeros";
    }
    stopUsing();
}

// Interrupt IN on the keyboard: the case presses "a" through the QEMU monitor
// until this ends; a boot-protocol report carries its usage 0x04.
TEST_F(GuestDeviceRequests, KeyboardInterruptInBringsTheKey) {
    use("1-1");
    if (HasFatalFailure()) return;
    bool pressed = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!pressed && std::chrono::steady_clock::now() < deadline) {
        ClientMessage reply = bulk(0x81, kUrbInterrupt, 8);
        ASSERT_EQ(reply.payload.size(), 4u + 8u);
        ASSERT_EQ(signedAt(reply, 0), 8) << "one report";
        EXPECT_EQ(reply.payload[4 + 1], 0) << "reserved byte";
        pressed = reply.payload[4 + 2] == 0x04;
    }
    EXPECT_TRUE(pressed) << "no report of key a";
    stopUsing();
}

// SCSI over bulk-only transport on the USB 3 disk: READ(10) returns the image's
// bytes, WRITE(10) changes them in the image. The case checks the guest's own
// view after the disk went back to usb-storage, and restores the blocks.
class GuestStorage : public GuestDeviceRequests {
protected:
    static constexpr std::uint32_t kBlock = 512;
    static constexpr std::uint32_t kLba = 64;
    static constexpr std::uint32_t kBlocks = 8;

    // One command: CBW, data stage (IN or OUT), CSW. Returns the CSW status
    // (-1 when the transport failed) and fills `in` for IN commands.
    int command(const Bytes& cdb, std::uint32_t length, bool toDevice, const Bytes& out, Bytes& in) {
        ++tag;
        Bytes cbw = PayloadBuilder{}.raw({'U', 'S', 'B', 'C'}).u32(tag).u32(length);
        cbw.push_back(toDevice ? 0x00 : 0x80);
        cbw.push_back(0);
        cbw.push_back(static_cast<std::uint8_t>(cdb.size()));
        cbw.insert(cbw.end(), cdb.begin(), cdb.end());
        cbw.resize(31, 0);
        if (bulkOut(0x02, cbw) != 31) return -1;
        if (length > 0 && toDevice) {
            if (bulkOut(0x02, out) != static_cast<std::int32_t>(length)) return -1;
        } else if (length > 0) {
            in = bulkIn(0x81, length);
        }
        ClientMessage csw = bulk(0x81, kUrbBulk, 13);
        if (signedAt(csw, 0) != 13) return -1;
        EXPECT_EQ(bytesAt(csw, 4, 4), (Bytes{'U', 'S', 'B', 'S'}));
        EXPECT_EQ(csw.payloadU32(8), tag);
        return csw.payload[4 + 12];
    }

    int command(const Bytes& cdb, std::uint32_t length, Bytes& in) { return command(cdb, length, false, {}, in); }

    static Bytes rw10(std::uint8_t opcode) {
        return {opcode, 0, 0, 0, 0, kLba, 0, 0, kBlocks, 0};
    }

    Bytes imageBlocks() {
        Bytes bytes(kBlocks * kBlock);
        const int fd = ::open(env("TAVLINK_VM_IMAGE").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), kLba * kBlock), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        return bytes;
    }

    void writeImageBlocks(const Bytes& bytes) {
        const int fd = ::open(env("TAVLINK_VM_IMAGE").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), kLba * kBlock), static_cast<ssize_t>(bytes.size()));
        ::fsync(fd);
        ::close(fd);
    }

    static Bytes pattern(std::uint8_t seed) {
        Bytes bytes(kBlocks * kBlock);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / kBlock);
        return bytes;
    }

    std::uint32_t tag = 0x100;
};

TEST_F(GuestStorage, ReadReturnsTheImageAndWriteChangesIt) {
    ASSERT_FALSE(env("TAVLINK_VM_IMAGE").empty());
    use("2-6");
    if (HasFatalFailure()) return;
    // Written behind the guest's back while usb-storage is detached: nothing in the guest caches it.
    const Bytes before = pattern(0x31);
    writeImageBlocks(before);

    Bytes in;
    ASSERT_EQ(command({0x12, 0, 0, 0, 36, 0}, 36, in), 0) << "INQUIRY";
    EXPECT_EQ(std::string(in.begin() + 8, in.begin() + 12), "QEMU");
    // The reset of the binding raises a unit attention; REQUEST SENSE takes it.
    int ready = -1;
    for (int i = 0; i < 5 && ready != 0; ++i) {
        Bytes none;
        ready = command({0x00, 0, 0, 0, 0, 0}, 0, none);
        if (ready != 0) {
            ASSERT_EQ(command({0x03, 0, 0, 0, 18, 0}, 18, in), 0) << "REQUEST SENSE";
        }
    }
    ASSERT_EQ(ready, 0) << "TEST UNIT READY";

    ASSERT_EQ(command(rw10(0x28), kBlocks * kBlock, in), 0) << "READ(10)";
    EXPECT_EQ(in, before);

    const Bytes after = pattern(0xA7);
    Bytes none;
    ASSERT_EQ(command(rw10(0x2A), kBlocks * kBlock, true, after, none), 0) << "WRITE(10)";
    ASSERT_EQ(command(rw10(0x28), kBlocks * kBlock, in), 0) << "READ(10) after the write";
    EXPECT_EQ(in, after);
    EXPECT_EQ(imageBlocks(), after) << "the image holds the written blocks";
    stopUsing();
}

// The audio device's streaming interface: its alternate setting is chosen with
// a standard SET_INTERFACE control request, then isochronous OUT in the full
// (36) and compact (77) forms gets per-packet results. An OUT transfer has no
// data to pack, so 77 is answered in the full layout (37).
TEST_F(GuestDeviceRequests, AudioIsochronousOut) {
    const IsoEndpoint iso = findIsoOut(snapshotDescriptors("1-5"));
    ASSERT_GE(iso.endpoint, 0) << "no isochronous OUT endpoint";
    ASSERT_GT(iso.packetSize, 0u);
    use("1-5");
    if (HasFatalFailure()) return;
    ClientMessage set = control(setupPacket(0x01, 11, static_cast<std::uint16_t>(iso.alternate),
                                            static_cast<std::uint16_t>(iso.interface), 0));
    ASSERT_EQ(signedAt(set, 8), 0) << "SET_INTERFACE";

    constexpr std::uint32_t kPackets = 8;
    const std::vector<std::uint32_t> lengths(kPackets, iso.packetSize);
    const std::uint32_t total = kPackets * iso.packetSize;
    for (std::uint8_t type : {kIsoTransfer, kIsoCompact}) {
        SCOPED_TRACE(int(type));
        ClientMessage reply =
            call(type, isoPayload(static_cast<std::uint8_t>(iso.endpoint), total, lengths, Bytes(total, 0)), kIsoResult);
        ASSERT_EQ(reply.payload.size(), 12u + 12u * kPackets);
        EXPECT_EQ(signedAt(reply, 0), static_cast<std::int32_t>(total));
        EXPECT_EQ(signedAt(reply, 4), 0) << "error count";
        for (std::uint32_t p = 0; p < kPackets; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(reply.payloadU32(12 + 12 * p), iso.packetSize) << "length";
            EXPECT_EQ(reply.payloadU32(12 + 12 * p + 4), iso.packetSize) << "actual length";
            EXPECT_EQ(signedAt(reply, 12 + 12 * p + 8), 0) << "status";
        }
    }
    stopUsing();
}

// Reset (22) and reset-restore (51): the device answers its descriptor again,
// and reset-restore brings back the alternate settings it names, so an
// isochronous transfer works without a new SET_INTERFACE.
TEST_F(GuestDeviceRequests, ResetAndResetRestore) {
    const Bytes sysfs = snapshotDescriptors("1-5");
    const IsoEndpoint iso = findIsoOut(sysfs);
    ASSERT_GE(iso.endpoint, 0);
    ASSERT_LE(iso.interfaceCount, 16);
    use("1-5");
    if (HasFatalFailure()) return;
    const Bytes device(sysfs.begin(), sysfs.begin() + 18);

    EXPECT_EQ(simple(kResetDevice, {}, kResetResult), 0);
    EXPECT_EQ(controlIn(setupPacket(0x80, 6, 0x0100, 0, 18)), device);

    Bytes restore(18, 0);
    restore[0] = sysfs[18 + 5];  // bConfigurationValue
    restore[1] = static_cast<std::uint8_t>(iso.interfaceCount);
    restore[2 + iso.interface] = static_cast<std::uint8_t>(iso.alternate);
    EXPECT_EQ(simple(kResetRestoreDevice, restore, kResetResult), 0);
    EXPECT_EQ(controlIn(setupPacket(0x80, 6, 0x0100, 0, 18)), device);
    EXPECT_EQ(controlIn(setupPacket(0x80, 8, 0, 0, 1)), Bytes{restore[0]}) << "GET_CONFIGURATION";

    const std::vector<std::uint32_t> lengths(4, iso.packetSize);
    ClientMessage reply = call(kIsoTransfer, isoPayload(static_cast<std::uint8_t>(iso.endpoint), 4 * iso.packetSize,
                                                         lengths, Bytes(4 * iso.packetSize, 0)),
                               kIsoResult);
    EXPECT_EQ(signedAt(reply, 0), static_cast<std::int32_t>(4 * iso.packetSize)) << "the alternate setting is back";
    stopUsing();
}

// A standard SET_FEATURE(ENDPOINT_HALT) stalls the gadget's bulk IN endpoint;
// a transfer then fails with -EPIPE until clear halt (26).
TEST_F(GuestDeviceRequests, ClearHaltAfterAStall) {
    use("3-1");
    if (HasFatalFailure()) return;
    EXPECT_EQ(bulkIn(0x81, 512).size(), 512u);
    ClientMessage halt = control(setupPacket(0x02, 3, 0, 0x81, 0));
    ASSERT_EQ(signedAt(halt, 8), 0) << "SET_FEATURE(ENDPOINT_HALT)";
    ClientMessage stalled = bulk(0x81, kUrbBulk, 512);
    EXPECT_EQ(signedAt(stalled, 0), -32);
    EXPECT_EQ(stalled.payload.size(), 4u + 512u);
    EXPECT_EQ(simple(kClearHalt, PayloadBuilder{}.u32(0x81), kClearHaltResult), 0);
    EXPECT_EQ(bulkIn(0x81, 512).size(), 512u);
    stopUsing();
}

// Bulk streams on a USB Attached SCSI disk the case plugs in (2-8, USB 3; no
// kernel driver takes it): streams are allocated on its status, data-in and
// data-out pipes, and INQUIRY and READ(10) run with the command's tag as the
// stream id. TAVLINK_VM_UAS_IMAGE is the disk's image.
class GuestUasStreams : public GuestDeviceRequests {
protected:
    struct Pipes {
        std::uint8_t command = 0, status = 0, dataIn = 0, dataOut = 0;
    };

    // Each endpoint is followed (after its companion) by a pipe usage descriptor (0x24).
    static Pipes pipesOf(const Bytes& d) {
        Pipes pipes;
        std::uint8_t endpoint = 0;
        for (std::size_t i = 18; i + 2 < d.size() && d[i] >= 2; i += d[i]) {
            if (d[i + 1] == 5) endpoint = d[i + 2];
            if (d[i + 1] == 0x24 && endpoint != 0) {
                std::uint8_t* slot[] = {nullptr, &pipes.command, &pipes.status, &pipes.dataIn, &pipes.dataOut};
                if (d[i + 2] >= 1 && d[i + 2] <= 4) *slot[d[i + 2]] = endpoint;
            }
        }
        return pipes;
    }

    ClientMessage streamIn(std::uint8_t endpoint, std::uint16_t stream, std::uint32_t length) {
        return call(kBulkStreamTransfer, bulkPayload(endpoint, 0, stream, length), kBulkResult);
    }

    // Command IU on the command pipe, the data stage (if any) on the data-in
    // stream of the tag, then the sense IU on the status stream of the tag.
    // Returns the SCSI status (-1 when the transport failed).
    int uasCommand(std::uint16_t tag, const Bytes& cdb, std::uint32_t length, Bytes& in) {
        Bytes iu = {0x01, 0, static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag), 0, 0, 0, 0};
        iu.resize(16, 0);  // LUN 0
        iu.insert(iu.end(), cdb.begin(), cdb.end());
        iu.resize(32, 0);
        if (bulkOut(pipes.command, iu) != 32) return -1;
        if (length > 0) {
            ClientMessage data = streamIn(pipes.dataIn, tag, length);
            EXPECT_EQ(signedAt(data, 0), static_cast<std::int32_t>(length)) << "data-in stream " << tag;
            in = bytesAt(data, 4, length);
        }
        ClientMessage sense = streamIn(pipes.status, tag, 1024);
        if (signedAt(sense, 0) < 16) return -1;
        EXPECT_EQ(bytesAt(sense, 4, 4),
                  (Bytes{0x03, 0, static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)}))
            << "sense IU of the tag";
        return sense.payload[4 + 6];
    }

    Pipes pipes;
};

TEST_F(GuestUasStreams, AllocateStreamsAndReadThroughThem) {
    const Bytes descriptors = snapshotDescriptors("2-8");
    ASSERT_GE(descriptors.size(), 18u + 9u) << "no USB Attached SCSI disk at 2-8";
    pipes = pipesOf(descriptors);
    ASSERT_NE(pipes.command, 0);
    ASSERT_NE(pipes.status, 0);
    ASSERT_NE(pipes.dataIn, 0);
    ASSERT_NE(pipes.dataOut, 0);
    const Bytes image = tavlink::test::readFileBytes(env("TAVLINK_VM_UAS_IMAGE"));
    ASSERT_GE(image.size(), 512u);
    use("2-8");
    if (HasFatalFailure()) return;

    const Bytes streamEndpoints = {pipes.status, pipes.dataIn, pipes.dataOut};
    const std::int32_t streams = simple(kAllocStreams, PayloadBuilder{}.u32(8).u32(3).raw(streamEndpoints),
                                        kAllocStreamsResult);
    ASSERT_GE(streams, 2) << "streams allocated";

    Bytes inquiry;
    ASSERT_EQ(uasCommand(1, {0x12, 0, 0, 0, 36, 0}, 36, inquiry), 0) << "INQUIRY through stream 1";
    ASSERT_EQ(inquiry.size(), 36u);
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 12), "QEMU");
    // The reset of the binding raises a unit attention, which a data command
    // would end with before its data stage.
    std::uint16_t tag = 2;
    int ready = -1;
    for (Bytes none; ready != 0 && tag < 8; ++tag) ready = uasCommand(tag, {0x00, 0, 0, 0, 0, 0}, 0, none);
    ASSERT_EQ(ready, 0) << "TEST UNIT READY";
    Bytes block;
    ASSERT_EQ(uasCommand(tag, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, block), 0) << "READ(10)";
    EXPECT_EQ(block, Bytes(image.begin(), image.begin() + 512)) << "block 0 through stream " << tag;

    EXPECT_EQ(simple(kFreeStreams, PayloadBuilder{}.u32(0).u32(3).raw(streamEndpoints), kFreeStreamsResult), 0);
    stopUsing();
}

}  // namespace
