// Runs inside the QEMU guest (vm lane): the daemon's usbfs engine against the
// real kernel, on the emulated keyboard, storage and audio devices and the
// SourceSink gadget. Each test captures its device and gives it back to the
// kernel's drivers at the end, so the other cases find the guest unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/guest_usb.h"
#include "tests/support/temp_dir.h"
#include "usb/device_control.h"
#include "usb/device_engine.h"
#include "usb/transfer_completion.h"
#include "usb/urb_limits.h"
#include "usb/zero_copy.h"

namespace tavlink {
namespace {

using test::readFileBytes;
using test::sysfsDevice;
using test::usbfsNodePath;

struct Outcome {
    // Starts at 1, a value none of the tests expects, so the empty Outcome that wait returns on
    // timeout fails every status check.
    std::int32_t status = 1;
    std::uint32_t length = 0;
    std::int16_t errors = 0;
};

class EngineProbe : public ::testing::Test {
protected:
    static constexpr std::uint32_t kAddress = 9001;

    void SetUp() override { ASSERT_EQ(startFailWorker(), 0); }

    // Destroying the engine releases the device first, and reprobing then lets the kernel's
    // drivers bind its interfaces again. The URB size limits go back to kSmallUrbSize and
    // kSmallIsoUrbSize because some tests change them.
    void TearDown() override {
        if (engine) {
            engine.reset();
            test::reprobeInterfaces(name);
        }
        stopUrbWorkers();
        setUrbSizeLimits(kSmallUrbSize, kSmallIsoUrbSize);
    }

    // Opens the device's usbfs node read-write and builds the engine with the sysfs path and raw
    // descriptors file as its identity. It then starts the op thread and workers and captures the
    // device at kAddress. Each failed ASSERT stops the test; TearDown then cleans up whatever
    // engine was built.
    void capture(const std::string& sysfsName) {
        name = sysfsName;
        UsbfsHandle usbfs = openUsbfs(usbfsNodePath(name), O_RDWR);
        ASSERT_TRUE(usbfs) << usbfsNodePath(name) << ": " << strerror(errno);
        DeviceIdentity identity;
        identity.sysfsPath = sysfsDevice(name);
        identity.descriptors = readFileBytes(sysfsDevice(name) + "/descriptors");
        engine = std::make_unique<DeviceEngine>(kAddress, usbfs, identity);
        ASSERT_EQ(engine->startOpThread(), 0);
        ASSERT_EQ(engine->startWorkers(), 0);
        ASSERT_EQ(captureDevice(kAddress, 1), 1);
    }

    static TransferCallback into(std::promise<Outcome>& promise) {
        // The callback holds a reference to the promise, so the promise must stay alive until the
        // callback has run.
        return [&promise](UserData, std::int32_t status, std::uint32_t length, std::int16_t errors, std::int32_t,
                          std::uint16_t) { promise.set_value(Outcome{status, length, errors}); };
    }

    static Outcome wait(std::promise<Outcome>& promise) {
        std::future<Outcome> result = promise.get_future();
        // Allows 20 seconds per transfer. On timeout a failure is recorded and a default Outcome
        // returned.
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "transfer not answered";
            return {};
        }
        return result.get();
    }

    Outcome bulk(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length) {
        std::promise<Outcome> done;
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kOpBulkTransfer;
        op->endpoint = endpoint;
        // 3 is the usbfs bulk URB type; the interrupt tests use 1.
        op->urbType = 3;
        op->bulkLength = length;
        (endpoint & 0x80 ? op->bulkInBuffer : op->bulkOutBuffer) = data;
        op->bulkCallback = into(done);
        queueDeviceOp(std::move(op));
        return wait(done);
    }

    Outcome control(std::array<std::uint8_t, 8> setup, std::uint8_t* data) {
        std::promise<Outcome> done;
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kOpControlTransfer;
        std::copy(setup.begin(), setup.end(), op->setup);
        (setup[0] & 0x80 ? op->controlInBuffer : op->controlOutBuffer) = data;
        op->controlCallback = into(done);
        queueDeviceOp(std::move(op));
        return wait(done);
    }

    std::int32_t simple(std::uint32_t kind, std::uint8_t endpoint) {
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kind;
        op->endpoint = endpoint;
        // Runs the op synchronously and returns its status, with no callback involved.
        return runDeviceOpSync(std::move(op));
    }

    std::string name;
    std::unique_ptr<DeviceEngine> engine;
};

TEST_F(EngineProbe, ControlGetDescriptorOnTheKeyboardMatchesSysfs) {
    capture("1-1");
    std::vector<std::uint8_t> descriptor(18, 0xAA);
    Outcome outcome = control({0x80, 6, 0, 1, 0, 0, 18, 0}, descriptor.data());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.length, 18u);
    std::vector<std::uint8_t> sysfs = readFileBytes(sysfsDevice("1-1") + "/descriptors");
    ASSERT_GE(sysfs.size(), 18u);
    // The sysfs descriptors file starts with the 18-byte device descriptor, so the reply must
    // equal its first 18 bytes.
    EXPECT_TRUE(std::equal(descriptor.begin(), descriptor.end(), sysfs.begin()));
}

TEST_F(EngineProbe, InterruptInOnTheKeyboardWaitsAndIsAbortedOnce) {
    capture("1-1");
    std::vector<std::uint8_t> report(8, 0xAA);
    std::promise<Outcome> done;
    auto op = std::make_unique<DeviceOp>();
    op->deviceAddress = kAddress;
    op->kind = kOpBulkTransfer;
    op->endpoint = 0x81;
    op->urbType = 1;
    op->bulkLength = 8;
    op->bulkInBuffer = report.data();
    op->bulkCallback = into(done);
    queueDeviceOp(std::move(op));
    // Nobody types: the report stays in the kernel until the endpoint is aborted.
    for (int i = 0; i < 200 && engine->inFlightCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Up to 200 × 10 ms is allowed for the URB to reach the kernel before it is aborted.
    ASSERT_EQ(engine->inFlightCount(), 1u);
    EXPECT_EQ(simple(kOpAbortEndpoint, 0x81), 0);
    Outcome outcome = wait(done);
    // The abort answers the transfer once, with -ENOENT and no bytes.
    EXPECT_EQ(outcome.status, -ENOENT);
    EXPECT_EQ(outcome.length, 0u);
    // The 0xAA fill is replaced by zeros, so no stale bytes reach the client.
    EXPECT_EQ(std::count(report.begin(), report.end(), 0), 8) << "the unanswered report is zeros";
}

TEST_F(EngineProbe, GadgetBulkBothWaysInOneAndInManyUrbs) {
    capture("3-1");
    // Runs the same OUT and IN pair under each limit, so the 65536 bytes go either as one URB or
    // as many.
    for (std::uint64_t limit : {kLargeUrbSize, kSmallUrbSize}) {
        SCOPED_TRACE(limit);
        setUrbSizeLimits(limit, kSmallIsoUrbSize);
        std::vector<std::uint8_t> data(65536, 0);
        Outcome out = bulk(0x02, data.data(), 65536);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.length, 65536u);
        // The IN buffer is filled with 0x5A first, so zeros can only have come from the gadget.
        std::fill(data.begin(), data.end(), 0x5A);
        Outcome in = bulk(0x81, data.data(), 65536);
        EXPECT_EQ(in.status, 0);
        EXPECT_EQ(in.length, 65536u);
        EXPECT_EQ(std::count(data.begin(), data.end(), 0), 65536) << "SourceSink sends zeros";
    }
}

TEST_F(EngineProbe, GadgetResetClearHaltAndEndpointRecovery) {
    capture("3-1");
    EXPECT_EQ(simple(kOpResetDevice, 0), 0);
    EXPECT_EQ(simple(kOpClearHalt, 0x81), 0);
    // All three recovery ops must succeed, and a bulk IN must still work afterwards.
    EXPECT_EQ(simple(kOpAbortResetClear, 0x02), 0);
    std::vector<std::uint8_t> data(512, 0);
    EXPECT_EQ(bulk(0x81, data.data(), 512).status, 0);
}

TEST_F(EngineProbe, GadgetZeroCopyWhereTheKernelOffersIt) {
    capture("3-1");
    std::uint32_t capabilities = 0;
    ASSERT_EQ(engine->usbfs()->ioctl(USBDEVFS_GET_CAPABILITIES, &capabilities), 0);
    // The capability query goes straight to the kernel through the engine's usbfs handle. Without
    // mmap support the test is skipped rather than failed.
    if (!(capabilities & USBDEVFS_CAP_MMAP)) GTEST_SKIP() << "no usbfs mmap on this controller";
    engine->setZeroCopyOk(true);
    auto* data = static_cast<std::uint8_t*>(allocUrbBuffer(kAddress, 0x81, 65536, 0));
    ASSERT_EQ(urbBufferHeader(data)->mapped, 1) << "the kernel refused the mapping";
    // Filled with 0x5A first, so all zeros after the transfer shows the gadget's data landed in
    // the mapping itself.
    std::memset(data, 0x5A, 65536);
    Outcome in = bulk(0x81, data, 65536);
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.length, 65536u);
    EXPECT_EQ(std::count(data, data + 65536, 0), 65536);
    releaseUrbBuffer(data);
    void* again = allocUrbBuffer(kAddress, 0x81, 4096, 0);
    // After the release, a 4096-byte request for the same endpoint gets the 65536-byte mapping
    // back.
    EXPECT_EQ(again, data) << "the idle mapping is reused";
    releaseUrbBuffer(again);
}

// SCSI over bulk-only transport: INQUIRY, then READ(10) of block 0 compared
// with what the kernel's block driver read from the same image.
TEST_F(EngineProbe, StorageInquiryAndReadOverBulkOnlyTransport) {
    std::vector<std::uint8_t> image(512);
    {
        // Block 0 is read through the kernel's block driver before capture takes the device away
        // from it.
        int fd = ::open("/dev/sda", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(::pread(fd, image.data(), image.size(), 0), 512);
        ::close(fd);
    }
    capture("2-6");
    std::uint32_t tag = 1;
    // One bulk-only transport exchange: a 31-byte command block wrapper out on 0x02, the data
    // stage in on 0x81, then the 13-byte status wrapper. The status wrapper must carry the USBS
    // signature, echo the tag and report status 0.
    auto command = [&](const std::vector<std::uint8_t>& cdb, std::uint32_t length, std::vector<std::uint8_t>& in) {
        std::vector<std::uint8_t> cbw(31, 0);
        std::memcpy(cbw.data(), "USBC", 4);
        // Tag at bytes 4 to 7, expected data length at 8 to 11, flags at 12 with 0x80 meaning data
        // to the host, CDB length at 14, and the CDB from byte 15 on.
        std::memcpy(&cbw[4], &tag, 4);
        std::memcpy(&cbw[8], &length, 4);
        cbw[12] = 0x80;
        cbw[14] = static_cast<std::uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
        EXPECT_EQ(bulk(0x02, cbw.data(), 31).length, 31u);
        in.assign(length, 0xAA);
        Outcome data = bulk(0x81, in.data(), length);
        EXPECT_EQ(data.status, 0);
        EXPECT_EQ(data.length, length);
        std::vector<std::uint8_t> csw(13, 0xAA);
        Outcome status = bulk(0x81, csw.data(), 13);
        EXPECT_EQ(status.length, 13u);
        EXPECT_EQ(std::memcmp(csw.data(), "USBS", 4), 0);
        std::uint32_t echoed;
        std::memcpy(&echoed, &csw[4], 4);
        EXPECT_EQ(echoed, tag);
        EXPECT_EQ(csw[12], 0) << "command failed";
        // Each command gets a fresh tag, so a stale status wrapper would fail the echo check.
        ++tag;
    };
    std::vector<std::uint8_t> inquiry;
    // INQUIRY for 36 bytes; the vendor identification begins at byte 8.
    command({0x12, 0, 0, 0, 36, 0}, 36, inquiry);
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 12), "QEMU");
    std::vector<std::uint8_t> block;
    // READ(10) of one block at logical block 0; the transfer length of 1 sits in byte 8.
    command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, block);
    EXPECT_EQ(block, image);
}

// The audio device's streaming interface: select its alternate setting with an
// iso endpoint and send a few packets of silence.
TEST_F(EngineProbe, IsochronousOutOnTheAudioDevice) {
    capture("1-5");
    std::vector<std::uint8_t> d = engine->identity().descriptors;
    int interface = -1, alternate = -1, endpoint = -1, packetSize = 0;
    int currentInterface = -1, currentAlternate = -1;
    // Walks the descriptors after the 18-byte device descriptor, stepping by each one's own length
    // byte. It stops at a length below 2, which would otherwise never advance, or once an endpoint
    // has been found.
    for (std::size_t i = 18; i + 1 < d.size() && d[i] >= 2 && endpoint < 0; i += d[i]) {
        // Type 4 is an interface descriptor. Its number and alternate setting are remembered for
        // the endpoints that follow it.
        if (d[i + 1] == 4 && i + 3 < d.size()) {
            currentInterface = d[i + 2];
            currentAlternate = d[i + 3];
        } else if (d[i + 1] == 5 && i + 5 < d.size() && (d[i + 3] & 3) == 1 && !(d[i + 2] & 0x80)) {
            // Reached for a type 5 endpoint descriptor whose transfer-type bits are 01
            // (isochronous) and whose direction bit is clear (OUT). wMaxPacketSize keeps its low
            // 11 bits only.
            interface = currentInterface;
            alternate = currentAlternate;
            endpoint = d[i + 2];
            packetSize = (d[i + 4] | d[i + 5] << 8) & 0x7ff;
        }
    }
    ASSERT_GE(endpoint, 0) << "no isochronous OUT endpoint";
    std::vector<std::uint8_t> none;
    // SET_INTERFACE (request 11, recipient interface) selects the alternate setting that holds the
    // endpoint. It has no data stage.
    ASSERT_EQ(control({0x01, 11, static_cast<std::uint8_t>(alternate), 0, static_cast<std::uint8_t>(interface), 0, 0, 0},
                      none.data())
                  .status,
              0);
    const int packets = 8;
    // Twelve bytes per packet descriptor with the length at offset 0, as in the kernel's iso
    // packet layout.
    std::vector<std::uint8_t> descriptors(packets * 12, 0);
    for (int p = 0; p < packets; ++p) std::memcpy(&descriptors[p * 12], &packetSize, 4);
    // results starts as 0xAA, so a status of 0 at offset 8 of each 12-byte entry shows the engine
    // wrote it back.
    std::vector<std::uint8_t> silence(packets * packetSize, 0), results(packets * 12, 0xAA);
    std::promise<Outcome> done;
    auto op = std::make_unique<DeviceOp>();
    op->deviceAddress = kAddress;
    op->kind = kOpIsoTransfer;
    op->endpoint = static_cast<std::uint32_t>(endpoint);
    op->isoPacketCount = packets;
    op->isoPackets = descriptors.data();
    op->isoOutBuffer = silence.data();
    op->isoResults = results.data();
    op->isoCallback = into(done);
    queueDeviceOp(std::move(op));
    Outcome outcome = wait(done);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errors, 0);
    // The expected total is packets × packetSize, since every packet is sent in full.
    EXPECT_EQ(outcome.length, static_cast<std::uint32_t>(packets * packetSize));
    for (int p = 0; p < packets; ++p) {
        std::uint32_t status;
        std::memcpy(&status, &results[p * 12 + 8], 4);
        EXPECT_EQ(status, 0u) << "packet " << p;
    }
}

// Key presses come from the host (the case sends them through the QEMU monitor
// while the marker file exists), so these run on their own, after the others.
class EngineKeys : public EngineProbe {
protected:
    // Marker file the host watches; it sends keys while the file exists.
    static constexpr const char* kWanted = "/tmp/tavlink-keys-wanted";

    // Queues an interrupt IN of `length` bytes on the keyboard, asks the host
    // for keys while it is in flight, and returns its outcome.
    Outcome readKeys(std::vector<std::uint8_t>& data) {
        std::promise<Outcome> done;
        std::future<Outcome> result = done.get_future();
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kOpBulkTransfer;
        op->endpoint = 0x81;
        op->urbType = 1;
        op->bulkLength = static_cast<std::uint32_t>(data.size());
        op->bulkInBuffer = data.data();
        op->bulkCallback = into(done);
        queueDeviceOp(std::move(op));
        // Written only after the op is queued, so the host's keys are not sent before the transfer
        // exists.
        std::ofstream(kWanted) << "a\n";
        bool answered = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Removed whether or not a report came, so later cases start without it.
        std::remove(kWanted);
        if (!answered) {
            ADD_FAILURE() << "no report arrived";
            // The abort answers the transfer, so result.get() does not block forever.
            simple(kOpAbortEndpoint, 0x81);
            return result.get();
        }
        return result.get();
    }
};

TEST_F(EngineKeys, InterruptInAnswersWithOneReport) {
    capture("1-1");
    std::vector<std::uint8_t> report(8, 0xAA);
    Outcome outcome = readKeys(report);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.length, 8u);
    // Byte 2 of the report is where the test expects the first key code.
    EXPECT_EQ(report[2], 0x04) << "the usage of key a";
}

// A client may ask for more than one URB's worth on an interrupt endpoint. The
// kernel ends a cut transfer at a short packet only on bulk endpoints, so the
// engine must not leave the rest of the request waiting for later reports.
TEST_F(EngineKeys, InterruptInLargerThanOneUrbEndsAtTheFirstReport) {
    capture("1-1");
    setUrbSizeLimits(kSmallUrbSize, kSmallIsoUrbSize);
    // 2 × kSmallUrbSize + 100 bytes needs three URBs under the small limit.
    std::vector<std::uint8_t> data(2 * kSmallUrbSize + 100, 0xAA);
    Outcome outcome = readKeys(data);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.length, 8u);
    EXPECT_EQ(data[2], 0x04) << "the usage of key a";
    // Everything after the 8-byte report must read as zeros, including what was filled with 0xAA.
    EXPECT_EQ(static_cast<std::size_t>(std::count(data.begin() + 8, data.end(), 0)), data.size() - 8)
        << "nothing but the first report";
    EXPECT_EQ(engine->inFlightCount(), 0u) << "no URB of the transfer is left waiting";
}

}  // namespace
}  // namespace tavlink
