// Device requests end to end in-process: a client on a socketpair connection,
// the real handlers, engine and completions, and a simulated usbfs device.
#include "server/requests/device_requests.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_owner.h"
#include "net/memory/frame_body_budget.h"
#include "net/connection/id_counter.h"
#include "net/wire/message_types.h"
#include "net/transport/tcp_transport.h"
#include "runtime/log_throttle.h"
#include "runtime/server_state.h"
#include "server/binding_list.h"
#include "server/device_manager.h"
#include "server/requests/reply_budget.h"
#include "server/requests/request_table.h"
#include "tests/support/device_request_payloads.h"
#include "tests/support/in_process_request_path.h"
#include "tests/support/log_capture.h"
#include "tests/support/protocol_client.h"
#include "tests/support/simulated_usb_device.h"
#include "tests/support/socketpair_connection.h"
#include "tests/support/temp_dir.h"
#include "usb/device_engine.h"
#include "usb/transfer_completion.h"
#include "usb/urb_limits.h"
#include "usb/zero_copy.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;
using test::SimulatedUsbDevice;
using Completion = SimulatedUsbDevice::Completion;
using test::Bytes;
using test::PayloadBuilder;
using test::bulkPayload;
using test::controlPayload;
using test::isoPayload;

// The engine is started at this address in SetUp, and holder() binds it by default. kAddress + 1
// is therefore an address with no device.
constexpr std::uint32_t kAddress = 114;

// Makes the last iso descriptor one byte short, so the request's packet table is incomplete.
Bytes withoutLastByte(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

// Results are sent as u32 words. Reading them as signed lets negative errno values such as -19 be
// compared directly.
std::int32_t resultAt(const ClientMessage& reply, std::size_t offset) {
    return static_cast<std::int32_t>(reply.payloadU32(offset));
}

// Per-packet actual lengths for isochronous URBs, applied as the URB is
// reaped (the simulated device fills every packet); device resets and the
// reaper's reaps can be held until the test lets them go.
class ScriptedUsbfs final : public UsbfsFile {
public:
    // Every call ends up at inner_, which is the simulated device's own handle. The gates and the
    // packet lengths are only added around those calls.
    explicit ScriptedUsbfs(UsbfsHandle inner) : inner_(std::move(inner)) {}
    // Resets and non-blocking reaps wait at their gates before they reach the device. A successful
    // reap gets the scripted iso lengths applied to the URB it returned.
    int ioctl(unsigned long request, void* argument) override {
        if (request == USBDEVFS_RESET) passWhenReleased(resets_);
        if (request == USBDEVFS_REAPURBNDELAY) passWhenReleased(reaps_);
        int rc = inner_->ioctl(request, argument);
        // For USBDEVFS_REAPURBNDELAY the argument is a usbdevfs_urb**, so the URB is reached
        // through two dereferences.
        if (rc == 0 && request == USBDEVFS_REAPURBNDELAY) apply(**static_cast<usbdevfs_urb**>(argument));
        return rc;
    }
    // The reaper's wait: counted, held like the other reaps, and the packet lengths applied.
    int reap(usbdevfs_urb** urb) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The wait is counted before the gate, so waitForWaitAfter sees the reaper arrive even
            // while its reaps are held.
            ++waits_;
            changed_.notify_all();
        }
        passWhenReleased(reaps_);
        int rc = inner_->reap(urb);
        if (rc == 0) apply(**urb);
        return rc;
    }
    // Not gated: an interrupt goes straight through, even while a reap is held.
    void interruptReap() override { inner_->interruptReap(); }
    // Waits until the reaper waits again after `seen` waits.
    bool waitForWaitAfter(std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns false if the reaper has not come back within twenty seconds.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_ > seen; });
    }
    std::uint64_t waits() {
        std::lock_guard<std::mutex> guard(mutex_);
        return waits_;
    }
    void* mapMemory(std::size_t length) override { return inner_->mapMemory(length); }
    // An empty vector turns the scripting off, leaving the simulated device's lengths in place.
    void setIsoActuals(std::vector<unsigned> actuals) {
        std::lock_guard<std::mutex> guard(mutex_);
        actuals_ = std::move(actuals);
    }

    void holdResets() { hold(resets_); }
    // True once a reset is blocked at the gate. Gives up with false after twenty seconds.
    bool waitForHeldReset() { return waitForHeld(resets_); }
    void releaseResets() { release(resets_); }
    // The reaper's next reap waits until released: what completes meanwhile
    // is reaped in one go.
    void holdReaps() { hold(reaps_); }
    bool waitForHeldReap() { return waitForHeld(reaps_); }
    void releaseReaps() { release(reaps_); }

private:
    // One kind of call that can be held until the test lets it go.
    struct Gate {
        bool held = false;
        bool waiting = false;
    };

    void hold(Gate& gate) {
        std::lock_guard<std::mutex> guard(mutex_);
        gate.held = true;
    }
    bool waitForHeld(Gate& gate) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return gate.waiting; });
    }
    void release(Gate& gate) {
        std::lock_guard<std::mutex> guard(mutex_);
        gate.held = false;
        // notify_all wakes every blocked caller and every test-side waiter, because they all share
        // changed_.
        changed_.notify_all();
    }
    void passWhenReleased(Gate& gate) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A gate that is not held passes at once, with no waiting and no notification.
        if (!gate.held) return;
        gate.waiting = true;
        // The notification tells waitForHeld that a caller has reached the gate, before this
        // thread goes to sleep.
        changed_.notify_all();
        changed_.wait(lock, [&] { return !gate.held; });
        gate.waiting = false;
    }

    void apply(usbdevfs_urb& urb) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Only successful iso URBs are changed, and only while a script is set.
        if (urb.type != USBDEVFS_URB_TYPE_ISO || actuals_.empty() || urb.status < 0) return;
        urb.actual_length = 0;
        // Packets beyond the script's length keep their lengths but are not added to
        // actual_length. For example, 192-byte packets with the script {100, 0, 50} give actuals
        // of 100, 0 and 50, and a total of 150.
        for (int i = 0; i < urb.number_of_packets && i < static_cast<int>(actuals_.size()); ++i) {
            auto& packet = urb.iso_frame_desc[i];
            packet.actual_length = std::min(packet.length, actuals_[i]);
            urb.actual_length += static_cast<int>(packet.actual_length);
        }
    }

    UsbfsHandle inner_;
    // One mutex guards the script, both gates and the wait count, so a single condition variable
    // can serve every wait.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned> actuals_;
    Gate resets_;
    Gate reaps_;
    std::uint64_t waits_ = 0;
};

class DeviceRequests : public ::testing::Test {
protected:
    // The request path needs a config file, even an empty one. The simulated device is wrapped in
    // ScriptedUsbfs before the engine opens it, so every usbfs call of the engine passes the
    // gates.
    void SetUp() override {
        test::writeFile(dir_.file("config.ini"), "");
        // runSettings() hands out a shared reference, so the ping time-out is saved here and put
        // back in TearDown.
        savedPingTimeout_ = runSettings().pingTimeout;
        ASSERT_TRUE(test::startRequestPath(dir_.file("config.ini")));
        device = SimulatedUsbDevice::create();
        usbfs = std::make_shared<ScriptedUsbfs>(device->open());
        engine = test::startSimulatedEngine(kAddress, usbfs, "/sys/devices/sim/1-1.4");
        ASSERT_TRUE(engine);
    }

    void TearDown() override {
        // Bindings made by holder() are removed before the request path stops.
        for (std::uint16_t id : bindings_) removeBinding(id);
        test::stopRequestPath(engine);
        RunSettings& settings = runSettings();
        // Tests change these shared settings; resetting them to off and 16384 keeps the next test
        // from seeing the change.
        settings.enableBulkIntZeroCopy = settings.enableIsoZeroCopy = false;
        settings.minBulkIntZeroCopySize = settings.minIsoZeroCopySize = 16384;
        settings.pingTimeout = savedPingTimeout_;
    }

    std::unique_ptr<ProtocolClient> connect(std::uint16_t* id = nullptr, bool tcp = false) {
        // Socketpair connections present themselves as 127.0.0.1. The id of the new connection is
        // written through id when one is given.
        return tcp ? test::connectOverLoopbackTcp(id) : test::connectOverSocketpair(0x7f000001, id);
    }

    // A connection that holds the binding of the device at that address.
    std::unique_ptr<ProtocolClient> holder(std::uint32_t address = kAddress, bool tcp = false) {
        std::uint16_t id = 0;
        auto client = connect(&id, tcp);
        while (std::optional<Binding> earlier = findBindingOfDevice(address)) removeBinding(earlier->id);
        Binding binding;
        // Binding ids count up from 900 in creation order, so no two bindings in one test share an
        // id.
        binding.id = static_cast<std::uint16_t>(900 + bindings_.size());
        binding.connectionId = id;
        binding.deviceAddress = address;
        addBinding(binding);
        bindings_.push_back(binding.id);
        return client;
    }

    static ClientMessage request(std::uint8_t type, Bytes payload, std::uint32_t address = kAddress) {
        ClientMessage m = ClientMessage::of(type, std::move(payload));
        // A nonzero reserved byte and a distinctive context let exchange() check that replies
        // clear the reserved byte and echo the context unchanged.
        m.reserved = 0x99;
        m.context = {11, 22, 33, 44, 55};
        m.deviceAddress = address;
        return m;
    }

    static ClientMessage exchange(ProtocolClient& client, const ClientMessage& message, std::uint8_t replyType,
                                  ProtocolClient::Ms timeout = ProtocolClient::Ms(20000)) {
        EXPECT_TRUE(client.send(message));
        // receiveType waits for a message of the reply type, so pings and other traffic in between
        // do not end the wait.
        auto reply = client.receiveType(replyType, timeout);
        EXPECT_TRUE(reply) << "no reply " << int(replyType) << " to " << int(message.type);
        // On a timeout the failure is recorded, and an empty message comes back so the caller's
        // own checks fail rather than crash.
        if (!reply) return {};
        EXPECT_EQ(reply->reserved, 0u);
        EXPECT_EQ(reply->context, message.context);
        EXPECT_EQ(reply->deviceAddress, message.deviceAddress);
        return *reply;
    }

    // Remembers the data stage of every URB as it is submitted, and completes it.
    void recordSubmissions(Completion completion = {}) {
        // Each call replaces the responder. The buffer is copied at submission time, before the
        // engine can reuse it, and a negative buffer_length counts as empty. The same completion
        // is returned for every URB.
        device->setResponder([this, completion](const usbdevfs_urb& urb) -> std::optional<Completion> {
            std::lock_guard<std::mutex> guard(seenMutex_);
            const auto* data = static_cast<const std::uint8_t*>(urb.buffer);
            seen_.push_back({urb.type, urb.endpoint, urb.stream_id,
                             data ? Bytes(data, data + std::max(urb.buffer_length, 0)) : Bytes{}});
            return completion;
        });
    }
    struct SeenUrb {
        unsigned char type;
        unsigned char endpoint;
        unsigned int streamId;
        Bytes buffer;
    };
    std::vector<SeenUrb> seen() {
        std::lock_guard<std::mutex> guard(seenMutex_);
        // Returns a copy taken under the lock, so the caller can read it while the responder keeps
        // appending.
        return seen_;
    }

    std::shared_ptr<SimulatedUsbDevice> device;
    std::shared_ptr<ScriptedUsbfs> usbfs;
    std::unique_ptr<DeviceEngine> engine;

private:
    test::TempDir dir_;
    // Holds the ping time-out from before the test, which SetUp overwrites with the live value.
    int savedPingTimeout_ = 9;
    std::vector<std::uint16_t> bindings_;
    std::mutex seenMutex_;
    std::vector<SeenUrb> seen_;
};

TEST_F(DeviceRequests, ControlTransferEchoesTheSetupAndCarriesStatusLengthAndData) {
    const Bytes getDescriptor = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    const Bytes vendorOut = {0x40, 0x22, 1, 0, 2, 0, 4, 0};
    struct Case {
        const char* name;
        Bytes setup;
        Bytes out;
        Completion completion;
        std::uint32_t payloadLength;
        std::int32_t status;
        std::uint32_t actual;
    } cases[] = {
        {"IN whole", getDescriptor, {}, {}, 34, 0, 18},
        {"IN short", getDescriptor, {}, {0, 10}, 34, 0, 10},
        {"IN stalled", getDescriptor, {}, {-EPIPE, 0}, 34, -EPIPE, 0},
        {"OUT", vendorOut, {9, 8, 7, 6}, {}, 16, 0, 4},
    };
    auto client = holder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recordSubmissions(c.completion);
        const std::size_t before = seen().size();
        ClientMessage reply = exchange(*client, request(kMsgControlTransfer, controlPayload(0, 0, c.setup, c.out)),
                                       kMsgControlTransferResult);
        ASSERT_EQ(reply.payload.size(), c.payloadLength);
        EXPECT_EQ(Bytes(reply.payload.begin(), reply.payload.begin() + 8), c.setup);
        EXPECT_EQ(resultAt(reply, 8), c.status);
        EXPECT_EQ(reply.payloadU32(12), c.actual);
        for (std::size_t i = 16; i < reply.payload.size(); ++i) {
            // Bytes past the actual length must be zero, even when the device returned fewer bytes
            // than asked for.
            std::uint8_t expected = i - 16 < c.actual ? SimulatedUsbDevice::inByte(0, i - 16) : 0;
            ASSERT_EQ(reply.payload[i], expected) << "byte " << i;
        }
        auto urbs = seen();
        ASSERT_EQ(urbs.size(), before + 1);
        Bytes stage = c.setup;
        stage.insert(stage.end(), c.out.begin(), c.out.end());
        // An IN URB's buffer is the setup followed by wLength zero bytes, so the device sees no
        // leftover data.
        if (c.out.empty()) stage.resize(8 + 18, 0);
        EXPECT_EQ(urbs.back().buffer, stage) << "the device gets the setup packet and the OUT data";
    }
}

TEST_F(DeviceRequests, BulkReplyCarriesStatusOrLengthAndTheInData) {
    const Bytes out(64, 0x5C);
    struct Case {
        const char* name;
        std::uint8_t endpoint;
        std::uint8_t urbType;
        std::uint32_t length;
        Bytes out;
        Completion completion;
        bool stall;
        std::uint32_t payloadLength;
        std::int32_t word;
    } cases[] = {
        {"IN short", 0x81, USBDEVFS_URB_TYPE_BULK, 100, {}, {0, 60}, false, 104, 60},
        {"IN interrupt whole", 0x83, USBDEVFS_URB_TYPE_INTERRUPT, 8, {}, {}, false, 12, 8},
        {"OUT", 0x02, USBDEVFS_URB_TYPE_BULK, 64, out, {}, false, 4, 64},
        {"OUT stalled", 0x04, USBDEVFS_URB_TYPE_BULK, 64, out, {}, true, 4, -EPIPE},
    };
    auto client = holder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recordSubmissions(c.completion);
        // The stalled endpoint makes the transfer fail with -EPIPE instead of completing.
        if (c.stall) device->stallEndpoint(c.endpoint);
        const std::size_t before = seen().size();
        ClientMessage reply =
            exchange(*client, request(kMsgBulkTransfer, bulkPayload(c.endpoint, 0, c.urbType, c.length, c.out)),
                     kMsgBulkTransferResult);
        ASSERT_EQ(reply.payload.size(), c.payloadLength);
        EXPECT_EQ(resultAt(reply, 0), c.word);
        // Data is expected only for IN endpoints, meaning bit 0x80 is set, and only when the word
        // is a positive length.
        const std::uint32_t got = c.word > 0 && (c.endpoint & 0x80) ? static_cast<std::uint32_t>(c.word) : 0;
        for (std::size_t i = 4; i < reply.payload.size(); ++i) {
            std::uint8_t expected = i - 4 < got ? SimulatedUsbDevice::inByte(c.endpoint, i - 4) : 0;
            ASSERT_EQ(reply.payload[i], expected) << "byte " << i;
        }
        // The stalled case is not checked against the recorded submissions.
        if (c.stall) continue;
        auto urbs = seen();
        ASSERT_EQ(urbs.size(), before + 1);
        EXPECT_EQ(urbs.back().type, c.urbType);
        if (!c.out.empty()) {
            EXPECT_EQ(urbs.back().buffer, c.out);
        }
    }
}

TEST_F(DeviceRequests, OnlyAStreamRequestGivesItsStreamIdToTheUrb) {
    auto client = holder();
    recordSubmissions();
    // The stream id's low byte doubles as the URB type word: 5 is no URB type,
    // which only a stream transfer (always bulk) gets away with.
    ClientMessage stream = exchange(*client, request(kMsgBulkStreamTransfer, bulkPayload(0x81, 0, 5, 32)),
                                    kMsgBulkTransferResult);
    EXPECT_EQ(resultAt(stream, 0), 32);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].streamId, 5u);
    EXPECT_EQ(seen()[0].type, USBDEVFS_URB_TYPE_BULK);
    ClientMessage plain =
        exchange(*client, request(kMsgBulkTransfer, bulkPayload(0x81, 0, 5, 32)), kMsgBulkTransferResult);
    // The plain request with type word 5 is refused with -EINVAL. Its reply still has its full 4 +
    // 32 bytes, all data zero, and no URB is submitted.
    EXPECT_EQ(resultAt(plain, 0), -EINVAL);
    EXPECT_EQ(plain.payload.size(), 36u);
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(DeviceRequests, IsoRepliesFullAndPacked) {
    const std::vector<std::uint32_t> lengths = {192, 192, 192};
    auto client = holder();
    // An iso reply has a 12-byte header, then 12 bytes per packet: the length at +0, the actual
    // length at +4 and the status at +8.
    auto expectPacketResults = [](const ClientMessage& reply, const std::vector<std::uint32_t>& actuals) {
        for (std::size_t i = 0; i < actuals.size(); ++i) {
            EXPECT_EQ(reply.payloadU32(12 + 12 * i), 192u) << "packet " << i;
            EXPECT_EQ(reply.payloadU32(16 + 12 * i), actuals[i]) << "packet " << i;
            EXPECT_EQ(reply.payloadU32(20 + 12 * i), 0u) << "packet " << i;
        }
    };
    {
        SCOPED_TRACE("37: every packet at its nominal place");
        // The completion gives every packet 100 of its 192 bytes, so the total is 300. Its third
        // value, 77, comes back at offset 8 of the header.
        recordSubmissions({0, 100, 77});
        ClientMessage reply =
            exchange(*client, request(kMsgIsoTransfer, isoPayload(0x83, 576, lengths)), kMsgIsoTransferResult);
        ASSERT_EQ(reply.payload.size(), 12u + 36 + 576);
        EXPECT_EQ(resultAt(reply, 0), 300);
        EXPECT_EQ(resultAt(reply, 4), 0);
        EXPECT_EQ(resultAt(reply, 8), 77);
        expectPacketResults(reply, {100, 100, 100});
        for (std::size_t i = 0; i < 576; ++i) {
            // Each packet's data sits at its nominal place, i * 192. Bytes past a packet's 100 are
            // zero.
            std::uint8_t expected = i % 192 < 100 ? SimulatedUsbDevice::inByte(0x83, i) : 0;
            ASSERT_EQ(reply.payload[48 + i], expected) << "byte " << i;
        }
    }
    {
        SCOPED_TRACE("76: packets packed behind each other");
        recordSubmissions();
        // The script gives the packets 100, 0 and 50 bytes. It is cleared right after the
        // exchange, so the later sections get whole packets.
        usbfs->setIsoActuals({100, 0, 50});
        ClientMessage reply = exchange(*client, request(kMsgIsoTransferCompact, isoPayload(0x83, 576, lengths)),
                                       kMsgIsoCompactResult);
        usbfs->setIsoActuals({});
        ASSERT_EQ(reply.payload.size(), 12u + 36 + 150);
        EXPECT_EQ(resultAt(reply, 0), 150);
        expectPacketResults(reply, {100, 0, 50});
        for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(reply.payload[48 + i], SimulatedUsbDevice::inByte(0x83, i));
        for (std::size_t i = 0; i < 50; ++i) {
            // Packet 2 starts at 2 * 192 = 384 on the device. In the packed reply it follows
            // packet 0's 100 bytes directly, at 48 + 100 = 148, and the empty packet 1 takes no
            // room.
            ASSERT_EQ(reply.payload[148 + i], SimulatedUsbDevice::inByte(0x83, 384 + i)) << "packet 2 byte " << i;
        }
    }
    {
        SCOPED_TRACE("77 failing: goes out as 37 in the full layout");
        recordSubmissions({-EXDEV, 0});
        // A plain receive is used because the reply type differs from the compact result
        // exchange() would wait for.
        EXPECT_TRUE(client->send(request(kMsgIsoTransferCompact, isoPayload(0x83, 576, lengths))));
        auto reply = client->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, kMsgIsoTransferResult);
        ASSERT_EQ(reply->payload.size(), 12u + 36 + 576);
        EXPECT_EQ(resultAt(*reply, 0), -EXDEV);
        for (std::size_t i = 48; i < reply->payload.size(); ++i) ASSERT_EQ(reply->payload[i], 0) << i;
    }
    {
        SCOPED_TRACE("36 OUT: the device gets the data, the reply has no data area");
        recordSubmissions();
        Bytes out(300);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 3);
        ClientMessage reply = exchange(*client, request(kMsgIsoTransfer, isoPayload(0x03, 300, {200, 100}, out)),
                                       kMsgIsoTransferResult);
        // An OUT reply is the header and two descriptors: 12 + 24 bytes, with no data area.
        ASSERT_EQ(reply.payload.size(), 12u + 24);
        EXPECT_EQ(resultAt(reply, 0), 300);
        ASSERT_FALSE(seen().empty());
        EXPECT_EQ(seen().back().buffer, out);
    }
}

TEST_F(DeviceRequests, EndpointResetAndStreamRequests) {
    using Call = SimulatedUsbDevice::Call;
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        std::uint8_t replyType;
        unsigned long failing;  // 0: nothing fails
        std::int32_t result;
        std::vector<Call> calls;  // among the ioctls of these kinds
    } cases[] = {
        {"clear halt", kMsgClearHalt, PayloadBuilder{}.u32(0x81), kMsgClearHaltResult, 0, 0,
         {{USBDEVFS_CLEAR_HALT, 0x81}}},
        {"clear halt failing", kMsgClearHalt, PayloadBuilder{}.u32(0x81), kMsgClearHaltResult, USBDEVFS_CLEAR_HALT,
         -1, {{USBDEVFS_CLEAR_HALT, 0x81}}},
        {"reset endpoint", kMsgResetEndpoint, PayloadBuilder{}.u32(0x02), kMsgResetEndpointResult, 0, 0,
         {{USBDEVFS_RESETEP, 0x02}}},
        {"abort endpoint", kMsgAbortEndpoint, PayloadBuilder{}.u32(0x02), kMsgAbortEndpointResult, 0, 0, {}},
        {"clear endpoint reports 0 even when the clear fails", kMsgClearEndpoint, PayloadBuilder{}.u32(0x82),
         kMsgClearEndpointResult, USBDEVFS_CLEAR_HALT, 0, {{USBDEVFS_RESETEP, 0x82}, {USBDEVFS_CLEAR_HALT, 0x82}}},
        {"reset device", kMsgResetDevice, {}, kMsgResetResult, 0, 0, {{USBDEVFS_RESET, 0}}},
        {"reset device failing", kMsgResetDevice, {}, kMsgResetResult, USBDEVFS_RESET, -1, {{USBDEVFS_RESET, 0}}},
        {"reset and restore", kMsgResetRestoreDevice, PayloadBuilder{}.u8(2).u8(3).raw(Bytes{0, 1, 2}).raw(Bytes(13, 9)),
         kMsgResetResult, 0, 0,
         {{USBDEVFS_RESET, 0}, {USBDEVFS_SETCONFIGURATION, 2}, {USBDEVFS_SETINTERFACE, 0},
          {USBDEVFS_SETINTERFACE, 1}, {USBDEVFS_SETINTERFACE, 2}}},
        {"reset without restore", kMsgResetRestoreDevice, PayloadBuilder{}.u8(0).u8(2).raw(Bytes(16, 1)),
         kMsgResetResult, 0, 0, {{USBDEVFS_RESET, 0}}},
        {"allocate streams", kMsgAllocStreams, PayloadBuilder{}.u32(4).u32(2).raw(Bytes{0x81, 0x02}),
         kMsgAllocStreamsResult, 0, 4, {{USBDEVFS_ALLOC_STREAMS, 0}}},
        {"free streams", kMsgFreeStreams, PayloadBuilder{}.u32(0).u32(1).u8(0x81), kMsgFreeStreamsResult, 0, 0,
         {{USBDEVFS_FREE_STREAMS, 0}}},
    };
    // Only these ioctls are compared. URB submits and any other calls a request makes are filtered
    // out.
    const std::vector<unsigned long> watched = {USBDEVFS_CLEAR_HALT, USBDEVFS_RESETEP, USBDEVFS_RESET,
                                                USBDEVFS_SETCONFIGURATION, USBDEVFS_SETINTERFACE,
                                                USBDEVFS_ALLOC_STREAMS, USBDEVFS_FREE_STREAMS};
    auto client = holder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = device->calls().size();
        // failNext makes the next ioctl of that kind fail with EPIPE. The handlers then report -1,
        // except for clear endpoint, which still reports 0.
        if (c.failing) device->failNext(c.failing, EPIPE);
        ClientMessage reply = exchange(*client, request(c.type, c.payload), c.replyType);
        ASSERT_EQ(reply.payload.size(), 4u);
        EXPECT_EQ(resultAt(reply, 0), c.result);
        std::vector<Call> calls;
        auto all = device->calls();
        for (std::size_t i = before; i < all.size(); ++i) {
            if (std::find(watched.begin(), watched.end(), all[i].request) != watched.end()) calls.push_back(all[i]);
        }
        ASSERT_EQ(calls.size(), c.calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].request, c.calls[i].request) << i;
            EXPECT_EQ(calls[i].value, c.calls[i].value) << i;
        }
    }
}

// resultOffset is where the signed result sits in the reply, 8 for control and 0 for the rest.
// replyPayload is the reply's expected size.
struct RefusalCase {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    std::uint8_t replyType;
    std::size_t resultOffset;
    std::uint32_t replyPayload;
};

// One well-formed request of every kind.
std::vector<RefusalCase> everyKind() {
    // The reply sizes are those of a refused or failed request: 16 for control, 4 for bulk and the
    // small ops, and 12 for iso.
    return {
        {"control", kMsgControlTransfer, controlPayload(0, 0, {0x80, 6, 0, 1, 0, 0, 18, 0}),
         kMsgControlTransferResult, 8, 16},
        {"bulk", kMsgBulkTransfer, bulkPayload(0x81, 0, 3, 64), kMsgBulkTransferResult, 0, 4},
        {"bulk stream", kMsgBulkStreamTransfer, bulkPayload(0x81, 0, 1, 64), kMsgBulkTransferResult, 0, 4},
        {"iso", kMsgIsoTransfer, isoPayload(0x83, 64, {64}), kMsgIsoTransferResult, 0, 12},
        {"iso compact", kMsgIsoTransferCompact, isoPayload(0x83, 64, {64}), kMsgIsoTransferResult, 0, 12},
        {"reset", kMsgResetDevice, {}, kMsgResetResult, 0, 4},
        {"reset restore", kMsgResetRestoreDevice, Bytes(18, 0), kMsgResetResult, 0, 4},
        {"clear halt", kMsgClearHalt, Bytes(4, 0), kMsgClearHaltResult, 0, 4},
        {"reset endpoint", kMsgResetEndpoint, Bytes(4, 0), kMsgResetEndpointResult, 0, 4},
        {"abort endpoint", kMsgAbortEndpoint, Bytes(4, 0), kMsgAbortEndpointResult, 0, 4},
        {"clear endpoint", kMsgClearEndpoint, Bytes(4, 0), kMsgClearEndpointResult, 0, 4},
        {"alloc streams", kMsgAllocStreams, PayloadBuilder{}.u32(2).u32(1).u8(0x81), kMsgAllocStreamsResult, 0, 4},
        {"free streams", kMsgFreeStreams, PayloadBuilder{}.u32(0).u32(1).u8(0x81), kMsgFreeStreamsResult, 0, 4},
    };
}

TEST_F(DeviceRequests, OnlyTheHolderIsServed) {
    test::LogCapture log;
    auto owner = holder();
    auto other = connect();
    auto unboundDevice = connect();
    recordSubmissions();
    for (const RefusalCase& c : everyKind()) {
        SCOPED_TRACE(c.name);
        // One connection asks for the device another connection holds, and the other asks at an
        // address no device has. Both must get -19.
        for (auto [client, address] : {std::pair{other.get(), kAddress}, std::pair{unboundDevice.get(), kAddress + 1}}) {
            ClientMessage reply = exchange(*client, request(c.type, c.payload, address), c.replyType);
            ASSERT_EQ(reply.payload.size(), c.replyPayload);
            EXPECT_EQ(resultAt(reply, c.resultOffset), -19);
        }
    }
    // The refusals happen before the engine: no URB is submitted and no usbfs call is made.
    EXPECT_EQ(device->submitted(), 0u);
    EXPECT_TRUE(device->calls().empty());
    // Each refusing connection logs the first few; the rest of a burst is counted in a summary.
    EXPECT_GE(log.count("which does not hold the device"),
              2 * std::min<std::size_t>(everyKind().size(), kLogLinesPerWindow));
    // The holder is served as before.
    ClientMessage reply = exchange(*owner, request(kMsgBulkTransfer, bulkPayload(0x81, 0, 3, 8)), kMsgBulkTransferResult);
    EXPECT_EQ(resultAt(reply, 0), 8);
}

TEST_F(DeviceRequests, MalformedRequestsAreAnsweredMinus22AndNeverReachTheDevice) {
    test::LogCapture log;
    const Bytes setupOut = {0x40, 1, 0, 0, 0, 0, 8, 0};
    std::vector<RefusalCase> cases = {
        {"control without setup", kMsgControlTransfer, Bytes(15, 0), kMsgControlTransferResult, 8, 16},
        {"control OUT data missing", kMsgControlTransfer, controlPayload(0, 0, setupOut, Bytes(7, 1)),
         kMsgControlTransferResult, 8, 16},
        {"bulk without length", kMsgBulkTransfer, Bytes(12, 0), kMsgBulkTransferResult, 0, 4},
        {"bulk OUT data missing", kMsgBulkTransfer, bulkPayload(0x02, 0, 3, 10, Bytes(9, 1)), kMsgBulkTransferResult,
         0, 4},
        {"bulk OUT length wrapping 32 bits", kMsgBulkStreamTransfer, bulkPayload(0x02, 0, 3, 0xFFFFFFFF, Bytes(9, 1)),
         kMsgBulkTransferResult, 0, 4},
        {"iso without count", kMsgIsoTransfer, Bytes(16, 0), kMsgIsoTransferResult, 0, 12},
        {"iso no packets", kMsgIsoTransfer, isoPayload(0x83, 64, {}), kMsgIsoTransferResult, 0, 12},
        {"iso descriptors missing", kMsgIsoTransferCompact, withoutLastByte(isoPayload(0x83, 64, {32, 32})),
         kMsgIsoTransferResult, 0, 12},
        {"iso packets over the total", kMsgIsoTransfer, isoPayload(0x83, 63, {32, 32}), kMsgIsoTransferResult, 0, 12},
        {"iso packet sum wrapping 32 bits", kMsgIsoTransfer, isoPayload(0x83, 64, {0xFFFFFFF0, 0x20}),
         kMsgIsoTransferResult, 0, 12},
        {"iso OUT data missing", kMsgIsoTransfer, isoPayload(0x03, 64, {64}, Bytes(63, 1)), kMsgIsoTransferResult, 0,
         12},
        {"reset restore short", kMsgResetRestoreDevice, Bytes(17, 0), kMsgResetResult,
         0, 4},
        {"reset restore 17 interfaces", kMsgResetRestoreDevice, PayloadBuilder{}.u8(1).u8(17).raw(Bytes(16, 0)),
         kMsgResetResult, 0, 4},
        {"clear halt short", kMsgClearHalt, Bytes(3, 0), kMsgClearHaltResult, 0, 4},
        {"clear endpoint short", kMsgClearEndpoint, {}, kMsgClearEndpointResult, 0, 4},
        {"streams without count", kMsgAllocStreams, Bytes(7, 0), kMsgAllocStreamsResult, 0, 4},
        {"streams endpoints missing", kMsgFreeStreams, PayloadBuilder{}.u32(0).u32(3).u8(1).u8(2),
         kMsgFreeStreamsResult, 0, 4},
        {"streams count wrapping 32 bits", kMsgAllocStreams, PayloadBuilder{}.u32(2).u32(0xFFFFFFFF).u8(1),
         kMsgAllocStreamsResult, 0, 4},
    };
    // 65536 packets: the descriptors are there, the count is one too many.
    cases.push_back({"iso 65536 packets", kMsgIsoTransfer, isoPayload(0x83, 65536, std::vector<std::uint32_t>(65536, 1)),
                     kMsgIsoTransferResult, 0, 12});
    auto client = holder();
    recordSubmissions();
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClientMessage reply = exchange(*client, request(c.type, c.payload), c.replyType);
        ASSERT_EQ(reply.payload.size(), c.replyPayload);
        EXPECT_EQ(resultAt(reply, c.resultOffset), -22);
    }
    EXPECT_EQ(device->submitted(), 0u);
    EXPECT_TRUE(device->calls().empty());
    EXPECT_GE(log.count("Malformed request"), std::min<std::size_t>(cases.size(), kLogLinesPerWindow));
    // At most one log line per malformed request, and at least as many as one throttle window lets
    // through.
    EXPECT_LE(log.count("Malformed request"), cases.size());
    // The largest well-formed iso request still goes through.
    ClientMessage reply = exchange(*client, request(kMsgIsoTransfer, isoPayload(0x83, 65535,
                                                                                std::vector<std::uint32_t>(65535, 1))),
                                   kMsgIsoTransferResult);
    EXPECT_EQ(resultAt(reply, 0), 65535);
    // 65535 one-byte packets give a reply of 12 header bytes, 12 * 65535 descriptor bytes and
    // 65535 data bytes.
    EXPECT_EQ(reply.payload.size(), 12u + 12 * 65535 + 65535);
}

TEST_F(DeviceRequests, InLengthsAreCutSoTheReplyFitsOneFrame) {
    // With large URB limits, only the frame size bounds the reply.
    setUrbSizeLimits(kLargeUrbSize, kLargeUrbSize);
    runSettings().pingTimeout = 600;  // the client says nothing while a reply is on its way
    auto client = holder();
    recordSubmissions({0, 10});
    // 50 MB replies: slow under the sanitizers on a loaded machine.
    const ProtocolClient::Ms patience(180000);
    // An IN length of 0xFFFFFFFF is cut so that the reply payload is exactly kMaxReplyPayload. The
    // device still completes only 10 bytes.
    ClientMessage bulk = exchange(*client, request(kMsgBulkTransfer, bulkPayload(0x81, 0, 3, 0xFFFFFFFF)),
                                  kMsgBulkTransferResult, patience);
    EXPECT_EQ(bulk.payload.size(), kMaxReplyPayload);
    EXPECT_EQ(resultAt(bulk, 0), 10);
    // The iso total is cut the same way, while its single 40-byte packet still fits.
    ClientMessage iso = exchange(*client, request(kMsgIsoTransfer, isoPayload(0x83, 0xFFFFFFFF, {40})),
                                 kMsgIsoTransferResult, patience);
    EXPECT_EQ(iso.payload.size(), kMaxReplyPayload);
    EXPECT_EQ(resultAt(iso, 0), 10);
    // A single packet of 0xFFFFFFFF bytes cannot be cut, so the request is refused with -22.
    ClientMessage tooMuch = exchange(*client, request(kMsgIsoTransfer, isoPayload(0x83, 0xFFFFFFFF, {0xFFFFFFFF})),
                                     kMsgIsoTransferResult);
    EXPECT_EQ(resultAt(tooMuch, 0), -22) << "packets that cannot fit one frame";
}

bool waitUntilNoReplyBytesReserved() {
    // Polls for up to twenty seconds: 2000 tries of 10 ms each.
    for (int i = 0; i < 2000 && reservedReplyBytes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reservedReplyBytes() == 0;
}

TEST_F(DeviceRequests, RequestsPastTheReplyByteBoundsAreAnsweredMinus12WhileTheDeviceStalls) {
    struct Case {
        const char* name;
        std::uint64_t perConnection;
        std::uint64_t processWide;
    } cases[] = {
        {"connection bound", 1u << 20, 64u << 20},
        {"process bound", 64u << 20, 1u << 20},
    };
    constexpr std::uint32_t kLength = 128 * 1024;
    constexpr std::uint32_t kRequests = 12;
    // The held reset reserves its own reply bytes, so they are subtracted from the bound before
    // counting bulk requests.
    const std::uint64_t resetHolds = kPendingRequestOverhead + 4;
    const std::uint64_t bulkHolds = kPendingRequestOverhead + 4 + kLength;
    std::vector<std::unique_ptr<ProtocolClient>> earlier;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitUntilNoReplyBytesReserved());
        setReplyByteBounds(c.perConnection, c.processWide);
        const std::uint64_t bound = std::min(c.perConnection, c.processWide);
        // With a 1 MiB bound, each bulk request holds its 128 KiB plus overhead, so at most seven
        // fit beside the reset. At least five of the twelve are refused.
        const std::uint64_t fit = (bound - resetHolds) / bulkHolds;
        ASSERT_LT(fit, kRequests);
        test::LogCapture log;
        auto client = holder();
        recordSubmissions();
        // A reset that does not return holds the op thread; the bulk requests queue up behind it.
        usbfs->holdResets();
        ASSERT_TRUE(client->send(request(kMsgResetDevice, {})));
        ASSERT_TRUE(usbfs->waitForHeldReset());
        for (std::uint32_t i = 0; i < kRequests; ++i) {
            ClientMessage bulk = request(kMsgBulkTransfer, bulkPayload(0x81, 0, 3, kLength));
            // The index in context[0] tells the replies apart, since they all share the same
            // request.
            bulk.context[0] = i;
            ASSERT_TRUE(client->send(bulk));
        }
        std::set<std::uint32_t> refused;
        // Refusals must arrive while the reset still blocks the op thread, so they cannot wait for
        // the device.
        while (refused.size() < kRequests - fit) {
            auto reply = client->receive();
            ASSERT_TRUE(reply) << "refused requests are answered while the device stalls";
            if (reply->type == kMsgPing) continue;
            ASSERT_EQ(reply->type, kMsgBulkTransferResult);
            EXPECT_EQ(reply->payload.size(), 4u);
            EXPECT_EQ(resultAt(*reply, 0), -12);
            EXPECT_TRUE(refused.insert(reply->context[0]).second) << "answered twice";
        }
        // The reservations never go beyond the bound that applies.
        EXPECT_LE(reservedReplyBytes(), bound);
        EXPECT_EQ(log.count("Refusing device requests of connection"), 1u) << "logged once per connection";

        // Once the reset is released, the reset and exactly the fitting requests are answered with
        // their full length. None of them may be a request already refused.
        usbfs->releaseResets();
        std::set<std::uint32_t> served;
        bool resetAnswered = false;
        while (served.size() < fit || !resetAnswered) {
            auto reply = client->receive();
            ASSERT_TRUE(reply);
            if (reply->type == kMsgPing) continue;
            if (reply->type == kMsgResetResult) {
                EXPECT_FALSE(resetAnswered);
                resetAnswered = true;
                continue;
            }
            ASSERT_EQ(reply->type, kMsgBulkTransferResult);
            EXPECT_EQ(resultAt(*reply, 0), static_cast<std::int32_t>(kLength));
            EXPECT_EQ(refused.count(reply->context[0]), 0u);
            EXPECT_TRUE(served.insert(reply->context[0]).second) << "answered twice";
        }
        // The echo's answer shows that the replies have been sent, before the reservations are
        // checked to reach zero.
        ASSERT_TRUE(client->send(ClientMessage::of(kMsgEcho)));
        auto echo = client->receiveType(kMsgEchoReply);
        ASSERT_TRUE(echo);
        EXPECT_TRUE(waitUntilNoReplyBytesReserved()) << "every reservation ends with its reply";
        // A client that leaves has its devices unbound: it stays until the end.
        earlier.push_back(std::move(client));
    }
    // The bounds are shared across tests, so the defaults are put back.
    setReplyByteBounds(kDefaultConnectionReplyBytes, defaultProcessReplyBytes());
}

// Pending reply bytes belong to the connection that reserved them, not to its
// 16-bit id: a connection that gets the id of one removed while its transfer
// is still pending starts with nothing held and the whole of its bound.
TEST_F(DeviceRequests, AConnectionWithAReusedIdInheritsNoPendingReplyBytes) {
    ASSERT_TRUE(waitUntilNoReplyBytesReserved());
    // More than half the bound: if the new connection inherited these bytes, reserving bound -
    // pending + 1 would go over the bound by one.
    const std::uint64_t pending = kDefaultConnectionReplyBytes / 2 + 1;
    std::uint16_t first = 0;
    auto gone = connect(&first);
    // Stands for a transfer of that connection that outlives it.
    ReplyReservation stillPending = reserveReplyBytes(first, pending);
    ASSERT_TRUE(stillPending);
    EXPECT_EQ(reservedReplyBytesOf(connectionRef(first).value_or(ConnectionRef{})), pending);
    EXPECT_TRUE(disconnectClientSync(first, "test"));
    ASSERT_TRUE(gone->waitForClose());
    // The counter is set one below the old id, so the next connection gets that same id back.
    setIdCounter(static_cast<std::uint16_t>(first - 1));
    std::uint16_t second = 0;
    auto client = connect(&second);
    ASSERT_EQ(second, first) << "the id comes back";
    EXPECT_EQ(reservedReplyBytesOf(connectionRef(second).value_or(ConnectionRef{})), 0u);
    EXPECT_TRUE(reserveReplyBytes(second, kDefaultConnectionReplyBytes - pending + 1))
        << "the removed connection's pending bytes count against the new one";
    // The reservation is released only now, after the connection it belonged to is gone.
    stillPending.reset();
    EXPECT_TRUE(waitUntilNoReplyBytesReserved());
}

// The URBs take OUT data from the request frames themselves, so each frame
// must live until its transfer went out, also when the transfer waits in the
// op queue while the receiver reads (and frees) the frames after it. Sizes
// cover a frame read through the inbox, one read on its own and one paid
// from the frame-body budget.
TEST_F(DeviceRequests, QueuedBulkOutSendsEachRequestsOwnData) {
    // The sizes cover all three ways a frame is read. A 1-byte frame sits between much larger
    // ones.
    const std::uint32_t lengths[] = {300, 16384, 200000, 1200000, 1, 65536};
    auto client = holder();
    recordSubmissions();
    // The held reset blocks the op thread, so every bulk OUT waits in the queue while its frame
    // has already been read.
    usbfs->holdResets();
    ASSERT_TRUE(client->send(request(kMsgResetDevice, {})));
    ASSERT_TRUE(usbfs->waitForHeldReset());
    std::vector<Bytes> sent;
    for (std::uint32_t i = 0; i < std::size(lengths); ++i) {
        Bytes out(lengths[i]);
        // The pattern depends on the request index, so any frame mixed up with another, or any
        // freed frame, shows up in the data.
        for (std::size_t b = 0; b < out.size(); ++b) out[b] = static_cast<std::uint8_t>(b * 13 + i * 41 + 7);
        ClientMessage bulk = request(kMsgBulkTransfer, bulkPayload(0x02, 0, 3, lengths[i], out));
        bulk.context[0] = i;
        ASSERT_TRUE(client->send(bulk));
        sent.push_back(std::move(out));
    }
    // Read and handled before the reset lets the op thread go on.
    ASSERT_TRUE(client->send(ClientMessage::of(kMsgEcho)));
    ASSERT_TRUE(client->receiveType(kMsgEchoReply));
    usbfs->releaseResets();
    std::set<std::uint32_t> answered;
    while (answered.size() < std::size(lengths)) {
        auto reply = client->receive();
        ASSERT_TRUE(reply);
        if (reply->type != kMsgBulkTransferResult) continue;
        const std::uint32_t i = reply->context[0];
        ASSERT_LT(i, std::size(lengths));
        EXPECT_EQ(resultAt(*reply, 0), static_cast<std::int32_t>(lengths[i]));
        EXPECT_TRUE(answered.insert(i).second) << "answered twice";
    }
    Bytes joined, expected;
    // The OUT buffers are joined in submission order and compared with what was sent. This checks
    // the content and the order, even if a transfer went out as several URBs.
    for (const SeenUrb& urb : seen()) {
        if (urb.endpoint == 0x02) joined.insert(joined.end(), urb.buffer.begin(), urb.buffer.end());
    }
    for (const Bytes& out : sent) expected.insert(expected.end(), out.begin(), out.end());
    EXPECT_TRUE(joined == expected) << "the device got " << joined.size() << " bytes of " << expected.size();
    EXPECT_TRUE(waitUntilNoReplyBytesReserved());
}

// A bulk OUT transfer keeps its request frame as the URB's data. The frame
// stays counted in its connection's reply bytes but gives its frame-body
// budget back at once: an endpoint that never takes the data must not make
// another client's large frame wait.
TEST_F(DeviceRequests, StalledBulkOutDoesNotHoldUpAnotherClientsLargeFrame) {
    // Two stalled 1.5 MiB frames would leave only 1 MiB of the 4 MiB budget if they kept it. That
    // is less than the third frame needs.
    constexpr std::uint32_t kLength = 3u << 19;  // 1.5 MiB
    const std::size_t savedBudget = frameBodyBudget().capacity();
    frameBodyBudget().setCapacity(4u << 20);
    // The destructor restores the capacity even when an ASSERT returns early.
    struct Restore {
        std::size_t capacity;
        ~Restore() { frameBodyBudget().setCapacity(capacity); }
    } restore{savedBudget};
    auto client = holder();
    const std::uint16_t holderId = findBindingOfDevice(kAddress)->connectionId;
    const ConnectionRef holderRef = connectionRef(holderId).value_or(ConnectionRef{});
    // The responder is not set, and the device is waited on below until a transfer is pending
    // rather than complete.
    for (std::uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(client->send(request(kMsgBulkTransfer, bulkPayload(0x02, 0, 3, kLength, Bytes(kLength, 0x5a)))));
    }
    const std::uint64_t held = 2 * (kPendingRequestOverhead + 4 + kLength);
    auto settled = [&] { return reservedReplyBytesOf(holderRef) >= held && frameBodyBudget().used() == 0; };
    // Well within the ping time-out, which would end the holder and its transfers.
    for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(reservedReplyBytesOf(holderRef), held) << "the pending data counts against its connection";
    EXPECT_EQ(frameBodyBudget().used(), 0u);
    ASSERT_TRUE(device->waitPending(1));

    std::uint16_t otherId = 0;
    auto other = connect(&otherId);
    ClientMessage large = request(kMsgBulkTransfer, bulkPayload(0x02, 0, 3, kLength, Bytes(kLength, 0xa5)));
    // The send runs on another thread because it would block for as long as the budget is used up.
    auto sending = std::async(std::launch::async, [&] { return other->send(large); });
    const bool sent = sending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(sent) << "the frame waited for budget the stalled transfers hold";
    // Removing the connection ends a send that never finished, so get() below can return.
    if (!sent) removeConnection(otherId, "test");
    if (!sending.get()) return;
    auto refused = other->receiveType(kMsgBulkTransferResult);
    ASSERT_TRUE(refused);
    // The other connection does not hold the device, so once its frame is read it gets -19.
    EXPECT_EQ(resultAt(*refused, 0), -19);
}

// The replies of the URBs one reap returned are written as one run, all but
// the last held back for the next; when the last URB reaped completes no
// transfer (the first piece of a cut one), what was held back must still be
// pushed out, or the client would wait for replies that sit in the socket.
TEST_F(DeviceRequests, RepliesOfOneReapAllReachATcpClient) {
    runSettings().pingTimeout = 600;  // no ping pushes what was held back
    // Over TCP, replies held back for the next write would really stay in the server's socket.
    auto client = holder(kAddress, true);
    // The fourth request is twice the small URB size, so it goes out as two URBs, making five
    // pending in total.
    const std::uint32_t cut = 2 * kSmallUrbSize;  // two URBs
    for (std::uint32_t i = 0; i < 4; ++i) {
        ClientMessage bulk = request(kMsgBulkTransfer, bulkPayload(0x81, 0, 3, i < 3 ? 64 + i : cut));
        bulk.context[0] = i;
        ASSERT_TRUE(client->send(bulk));
    }
    ASSERT_TRUE(device->waitPending(5));
    const std::vector<usbdevfs_urb*> urbs = device->pending();
    // The reaper takes urbs[0] only after being released. By then urbs[1] to urbs[3] have
    // completed too, and are reaped in the same batch.
    usbfs->holdReaps();
    device->complete(urbs[0]);
    ASSERT_TRUE(usbfs->waitForHeldReap());
    for (std::size_t i : {1, 2, 3}) device->complete(urbs[i]);
    // The wait count is taken before the release, so the next wait marks the end of the batch.
    const std::uint64_t waits = usbfs->waits();
    usbfs->releaseReaps();
    // Waiting again, the reaper is done with the batch: its replies are on
    // their way, not held in the server's socket for the next write.
    ASSERT_TRUE(usbfs->waitForWaitAfter(waits));
    int arrived = 0;
    // FIONREAD counts the bytes already queued on the client's socket. A nonzero count means the
    // batch's replies were written out, not held back.
    ASSERT_EQ(::ioctl(client->fd(), FIONREAD, &arrived), 0);
    EXPECT_GT(arrived, 0);
    std::set<std::uint32_t> answered;
    while (answered.size() < 3) {
        auto reply = client->receive();
        ASSERT_TRUE(reply) << "held-back replies are pushed out";
        if (reply->type != kMsgBulkTransferResult) continue;
        const std::uint32_t i = reply->context[0];
        // The cut transfer's first piece completed, but its reply waits for the second piece.
        ASSERT_LT(i, 3u) << "the cut transfer is not done yet";
        EXPECT_EQ(resultAt(*reply, 0), static_cast<std::int32_t>(64 + i));
        EXPECT_TRUE(answered.insert(i).second) << "answered twice";
    }
    // Completing the second piece finishes transfer 3, with the full cut length.
    device->complete(urbs[4]);
    auto last = client->receiveType(kMsgBulkTransferResult);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->context[0], 3u);
    EXPECT_EQ(resultAt(*last, 0), static_cast<std::int32_t>(cut));
}

TEST_F(DeviceRequests, ZeroCopyRepliesLiveInDeviceMemoryAndShowNoStaleBytes) {
    // The clients are kept alive until the test ends, because a closing connection would unbind
    // the device.
    std::vector<std::unique_ptr<ProtocolClient>> earlier;
    for (bool zeroCopy : {false, true}) {
        SCOPED_TRACE(zeroCopy ? "zero copy" : "heap");
        RunSettings& settings = runSettings();
        settings.enableBulkIntZeroCopy = settings.enableIsoZeroCopy = zeroCopy;
        settings.minBulkIntZeroCopySize = settings.minIsoZeroCopySize = 0;
        // The pool is emptied so that only the stale mappings made below are in it.
        engine->setZeroCopyOk(true);
        destroyZeroCopyPool();
        // Free mappings of exactly the replies' sizes, full of what an earlier user left.
        const std::uint32_t bulkReply = 8 + 33 + 104;
        const std::uint32_t isoReply = 8 + 33 + 12 + 24 + 600;
        for (auto [endpoint, size] : {std::pair{std::uint8_t{0x81}, bulkReply}, std::pair{std::uint8_t{0x83}, isoReply}}) {
            // Each mapping is filled with 0xEE and handed back to the pool, so a reply that reuses
            // it would show 0xEE wherever it failed to clear.
            void* stale = allocUrbBuffer(kAddress, endpoint, size, 0);
            std::memset(stale, 0xEE, size);
            releaseUrbBuffer(stale);
        }
        const std::size_t mappingsBefore = device->mappings();
        auto client = holder();  // a new connection sees the settings
        recordSubmissions({0, 60});
        ClientMessage bulk =
            exchange(*client, request(kMsgBulkTransfer, bulkPayload(0x81, 0, 3, 100)), kMsgBulkTransferResult);
        ASSERT_EQ(bulk.payload.size(), 104u);
        EXPECT_EQ(resultAt(bulk, 0), 60);
        // Bytes past the 60 the device sent must read as zero, not 0xEE.
        for (std::size_t i = 4; i < 104; ++i) {
            ASSERT_EQ(bulk.payload[i], i - 4 < 60 ? SimulatedUsbDevice::inByte(0x81, i - 4) : 0) << "byte " << i;
        }
        ClientMessage iso =
            exchange(*client, request(kMsgIsoTransfer, isoPayload(0x83, 600, {100, 100})), kMsgIsoTransferResult);
        ASSERT_EQ(iso.payload.size(), 12u + 24 + 600);
        EXPECT_EQ(resultAt(iso, 0), 120);
        // The packet actual lengths sit at 12 + 12 * i + 4, which is 16 and 28 for two packets.
        EXPECT_EQ(iso.payloadU32(16), 60u);
        EXPECT_EQ(iso.payloadU32(28), 60u);
        for (std::size_t i = 0; i < 600; ++i) {
            // The two packets fill only the first 200 of the 600 bytes, 60 of each 100. Everything
            // else must be zero.
            std::uint8_t expected = i < 200 && i % 100 < 60 ? SimulatedUsbDevice::inByte(0x83, i) : 0;
            ASSERT_EQ(iso.payload[36 + i], expected) << "byte " << i;
        }
        // The two replies were made in the prepared mappings; the iso descriptors
        // (and nothing in the heap lane) needed a new one.
        EXPECT_EQ(device->mappings() - mappingsBefore, zeroCopy ? 1u : 0u);

        // OUT data goes to the device from the transfer buffer it was copied into.
        recordSubmissions();
        Bytes out(300);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 5 + 1);
        ClientMessage bulkOut =
            exchange(*client, request(kMsgBulkTransfer, bulkPayload(0x02, 0, 3, 300, out)), kMsgBulkTransferResult);
        EXPECT_EQ(resultAt(bulkOut, 0), 300);
        ASSERT_FALSE(seen().empty());
        EXPECT_EQ(seen().back().buffer, out);
        ClientMessage isoOut = exchange(*client, request(kMsgIsoTransfer, isoPayload(0x03, 300, {150, 150}, out)),
                                        kMsgIsoTransferResult);
        EXPECT_EQ(resultAt(isoOut, 0), 300);
        EXPECT_EQ(seen().back().buffer, out);
        // In the zero-copy lane the OUT transfers need further mappings; in the heap lane the
        // count does not move.
        EXPECT_EQ(device->mappings() > mappingsBefore + 1, zeroCopy);
        // A client that leaves has its devices unbound: it stays until the end.
        earlier.push_back(std::move(client));
    }
}

TEST_F(DeviceRequests, EveryRequestIsAnsweredOnceWhenTheDeviceLeaves) {
    auto client = holder();
    // A reset holds the op thread; the requests behind it wait in the queue
    // until the engine has dropped the device's descriptor.
    usbfs->holdResets();
    ASSERT_TRUE(client->send(request(kMsgResetDevice, {})));
    ASSERT_TRUE(usbfs->waitForHeldReset());
    std::vector<RefusalCase> queued = everyKind();
    for (const RefusalCase& c : queued) ASSERT_TRUE(client->send(request(c.type, c.payload)));
    // Polls for up to twenty seconds, 4000 tries of 5 ms, until every request sits in the op queue
    // behind the held reset.
    for (int i = 0; i < 4000 && engine->queuedOpCount() != queued.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(engine->queuedOpCount(), queued.size());
    // Shutdown runs on its own thread, so the test can watch the descriptor go and only then
    // release the reset.
    std::thread shutdown([this] { engine->shutdown(); });
    for (int i = 0; i < 4000 && engine->usbfs(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool descriptorDropped = !engine->usbfs();
    usbfs->releaseResets();
    shutdown.join();
    ASSERT_TRUE(descriptorDropped);

    // What the queued ops report once the descriptor is gone: aborts and
    // clears count as done, everything that needs the device gets -19.
    std::map<std::uint8_t, std::vector<std::int32_t>> expected;
    for (const RefusalCase& c : queued) {
        const bool done = c.type == kMsgAbortEndpoint || c.type == kMsgClearEndpoint;
        expected[c.replyType].push_back(done ? 0 : -19);
    }
    std::map<std::uint8_t, std::vector<std::int32_t>> got;
    std::size_t resets = 0;
    // The loop counts the queued requests plus the reset that was running. Pings are not counted.
    for (std::size_t i = 0; i < queued.size() + 1;) {
        auto reply = client->receive();
        ASSERT_TRUE(reply) << i;
        if (reply->type == kMsgPing) continue;
        ++i;
        // The reset that was running when the device left answers with whatever it got.
        if (reply->type == kMsgResetResult && resets++ == 0) continue;
        got[reply->type].push_back(resultAt(*reply, reply->type == kMsgControlTransferResult ? 8 : 0));
    }
    // Results are sorted within each reply type, because the order in which the queued ops are
    // answered is not checked.
    for (auto& [type, results] : got) std::sort(results.begin(), results.end());
    for (auto& [type, results] : expected) std::sort(results.begin(), results.end());
    EXPECT_EQ(got, expected);

    // Later requests find no device at all: every one of them gets -19.
    for (const RefusalCase& c : queued) {
        SCOPED_TRACE(c.name);
        ClientMessage reply = exchange(*client, request(c.type, c.payload), c.replyType);
        EXPECT_EQ(resultAt(reply, c.resultOffset), -19);
    }
    // Nothing was answered twice: the echo is the next message.
    ASSERT_TRUE(client->send(ClientMessage::of(kMsgEcho)));
    for (;;) {
        auto next = client->receive();
        ASSERT_TRUE(next);
        if (next->type == kMsgPing) continue;
        EXPECT_EQ(next->type, kMsgEchoReply) << "a request answered twice";
        break;
    }
}

// A reset runs on the op thread with its own copy of the descriptor: handing
// the device back to the kernel's drivers waits for it, so nothing reaches the
// device from the server once they may have it, and no interface is claimed
// on the descriptor given up.
TEST_F(DeviceRequests, HandBackWaitsForTheResetUnderWay) {
    auto client = holder();
    usbfs->holdResets();
    ASSERT_TRUE(client->send(request(kMsgResetDevice, {})));
    ASSERT_TRUE(usbfs->waitForHeldReset());
    std::atomic<bool> handedBack{false};
    std::size_t callsAtHandBack = 0;
    // releaseUsbfs runs on its own thread because it must block for as long as the reset is held.
    std::thread releaser([&] {
        engine->releaseUsbfs();
        callsAtHandBack = device->calls().size();
        handedBack.store(true);
    });
    // Long enough for the reaper to see its stop (it polls at least once a second).
    for (int i = 0; i < 150 && !handedBack.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(handedBack.load()) << "handed back while the reset was under way";
    usbfs->releaseResets();
    releaser.join();
    ASSERT_TRUE(client->receiveType(kMsgResetResult));
    // Any usbfs call after the hand-back returned would raise the count.
    EXPECT_EQ(device->calls().size(), callsAtHandBack) << "usbfs calls on the device after its hand-back";
    EXPECT_EQ(device->callCount(USBDEVFS_DISCONNECT_CLAIM), 0u);
}

TEST_F(DeviceRequests, TransfersInFlightAreAnsweredWhenTheDeviceIsUnplugged) {
    auto client = holder();
    ASSERT_TRUE(client->send(request(kMsgBulkTransfer, bulkPayload(0x81, 0, 3, 100))));
    ASSERT_TRUE(client->send(request(kMsgIsoTransfer, isoPayload(0x83, 64, {64}))));
    ASSERT_TRUE(client->send(request(kMsgControlTransfer, controlPayload(0, 0, {0x80, 6, 0, 1, 0, 0, 18, 0}))));
    // Three URBs are in flight before the unplug.
    ASSERT_TRUE(device->waitPending(3));
    device->unplug();
    std::map<std::uint8_t, int> replies;
    while (replies.size() < 3) {
        auto reply = client->receive();
        ASSERT_TRUE(reply);
        if (reply->type == kMsgPing) continue;
        ++replies[reply->type];
        const std::size_t offset = reply->type == kMsgControlTransferResult ? 8 : 0;
        EXPECT_LT(resultAt(*reply, offset), 0) << int(reply->type);
        // The data area starts at 16 for control and 4 for bulk. For iso it starts at 24: the
        // 12-byte header plus one 12-byte descriptor.
        const std::size_t data = reply->type == kMsgControlTransferResult ? 16 : reply->type == kMsgBulkTransferResult ? 4 : 24;
        for (std::size_t i = data; i < reply->payload.size(); ++i) ASSERT_EQ(reply->payload[i], 0) << i;
    }
    EXPECT_EQ(replies, (std::map<std::uint8_t, int>{{kMsgControlTransferResult, 1}, {kMsgBulkTransferResult, 1},
                                                     {kMsgIsoTransferResult, 1}}));
    // After shutdown the connection still answers an echo, so losing the device does not end the
    // connection.
    engine->shutdown();
    ASSERT_TRUE(client->send(ClientMessage::of(kMsgEcho)));
    auto next = client->receiveType(kMsgEchoReply);
    ASSERT_TRUE(next);
}

}  // namespace
}  // namespace tavlink
