// Hub requests and nickname changes in-process: clients on socketpair
// connections, the real handlers and hub workers, simulated hubs.
#include "server/requests/hub_requests.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <set>

#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/wire/message_types.h"
#include "runtime/client_id_map.h"
#include "runtime/config_store.h"
#include "runtime/limits.h"
#include "runtime/server_state.h"
#include "runtime/thread.h"
#include "server/binding_list.h"
#include "server/device_manager.h"
#include "server/requests/change_nickname.h"
#include "server/requests/request_table.h"
#include "tests/support/log_capture.h"
#include "tests/support/protocol_client.h"
#include "tests/support/simulated_hub.h"
#include "tests/support/socketpair_connection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "usb/device_nicknames.h"
#include "usb/hub_ports.h"
#include "usb/managed_device_list.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;
using Bytes = std::vector<std::uint8_t>;

// Runs the hub request handlers and nickname changes in-process. Each test loads a configuration,
// fills the handler table, starts the device manager and lists a simulated hub at address 13 with
// a device at 132 on its port 2. The tests then talk to the server as clients over socketpair
// connections. Bindings made by other connections stand for another client holding a device.
// WaitingHubNode and a call observer hold a hub request on its worker, so tests can check worker
// limits, half-closed clients, rechecks of the holder and stopping. TearDown re-allows workers and
// waits for detached threads before tearing down the lists they read.
constexpr std::uint32_t kHub = 13;
constexpr std::uint32_t kDevice = 132;

// A hub node whose answers wait until the test lets them go.
class WaitingHubNode {
public:
    // Every control transfer blocks inside the handler until letGo, counting itself as waiting
    // first, so tests can see how many workers are stuck on the hub.
    WaitingHubNode() {
        device_->setControlHandler([this](usbdevfs_ctrltransfer& t) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            // Answers with zeros for the full requested length and reports that length as
            // transferred.
            std::memset(t.data, 0, t.wLength);
            return static_cast<int>(t.wLength);
        });
    }
    UsbfsHandle open() { return device_->open(); }
    // True once exactly count transfers block; gives up after 20 seconds.
    bool waitForWaiting(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ == count; });
    }
    // released_ stays true, so every later transfer also passes straight through.
    void letGo() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<test::SimulatedUsbDevice> device_ = test::SimulatedUsbDevice::create();
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_, as is waiting_.
    bool released_ = false;
    int waiting_ = 0;
};

class HubRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved because one test raises it to keep a silent holder from timing out; TearDown puts
        // it back.
        savedPingTimeout_ = runSettings().pingTimeout;
        start("");
    }

    void start(const std::string& config) {
        test::writeFile(dir_.file("config.ini"), config);
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
        loadClientIdMap();
        fillHandlerTable();
        loadDeviceNicknames();
        ASSERT_EQ(deviceManager().start(), 0);
        hub_ = std::make_unique<test::SimulatedHub>(test::HubModel::qemuHub());
        // Port 2, where device 132 sits, starts at status 0x0103, which the status test reads
        // back.
        hub_->setPortStatus(2, 0x0103);
        // The hub at 13 is listed with the simulated hub as its own usbfs. The device at 132 gets
        // a fresh device for usbfs and the same hub as its parent handle, which the port requests
        // for it reach.
        listRecord(kHub, 1, 3, hub_->open(), nullptr);
        listRecord(kDevice, kHub, 2, nullptr, hub_->open());
    }

    void TearDown() override {
        // A test may have stopped the workers, so they are allowed again before waiting on what is
        // still running.
        allowHubWorkers();
        // A nickname change or hub request may still be on its worker: it
        // reads the configuration and the lists torn down next.
        EXPECT_EQ(waitForDetachedThreads(std::chrono::seconds(60)), 0u);
        // Bindings go before the connections and the device list they point at.
        for (std::uint16_t id : bindings_) removeBinding(id);
        disconnectAllClients("test end");
        test::clearDeviceList();
        deviceManager().stopDeviceManager();
        waitForConnectionWatchers();
        clearPoweredOffPorts();
        replaceDeviceNicknames({});
        runSettings().pingTimeout = savedPingTimeout_;
    }

    // Every record gets the same 0409:55aa ids at full speed; usbfs falls back to a fresh
    // simulated device when none is given.
    static void listRecord(std::uint32_t address, std::uint32_t parent, std::uint8_t port, UsbfsHandle usbfs,
                           UsbfsHandle parentHub, const ContainerId& parentContainerId = {}) {
        auto device = std::make_unique<ManagedDevice>();
        device->address = address;
        device->parentHubAddress = parent;
        device->port = port;
        device->parentHubContainerId = parentContainerId;
        device->speed = DeviceSpeed::Full;
        device->idVendor = 0x0409;
        device->idProduct = 0x55aa;
        device->usbfs = usbfs ? usbfs : test::SimulatedUsbDevice::create()->open();
        device->parentHub = std::move(parentHub);
        listManagedDevice(std::move(device));
    }

    std::unique_ptr<ProtocolClient> connect(std::uint16_t* id = nullptr) {
        return test::connectOverSocketpair(0x7f000001, id);
    }

    // Another connection takes the device.
    void holdByOther(std::uint32_t address) {
        // The other connection stays open in others_ until TearDown, so its binding keeps
        // counting.
        std::uint16_t id = 0;
        others_.push_back(connect(&id));
        bindTo(id, address);
    }

    std::uint16_t bindTo(std::uint16_t connectionId, std::uint32_t address) {
        Binding binding;
        // Ids count from 900 by the bindings made so far, e.g. the third binding of a test gets
        // 902; removed ids stay in bindings_ until it is cleared.
        binding.id = static_cast<std::uint16_t>(900 + bindings_.size());
        binding.connectionId = connectionId;
        binding.deviceAddress = address;
        addBinding(binding);
        bindings_.push_back(binding.id);
        return binding.id;
    }

    static ClientMessage request(std::uint8_t type, Bytes payload, std::uint32_t address) {
        ClientMessage m = ClientMessage::of(type, std::move(payload));
        // A fixed context lets exchange check that the reply echoes it.
        m.context = {11, 22, 33, 44, 55};
        m.deviceAddress = address;
        return m;
    }

    static ClientMessage exchange(ProtocolClient& client, const ClientMessage& message, std::uint8_t replyType) {
        EXPECT_TRUE(client.send(message));
        // Waits up to 20 seconds for that reply type, then checks that it echoes the request's
        // context and device address.
        auto reply = client.receiveType(replyType, ProtocolClient::Ms(20000));
        EXPECT_TRUE(reply) << "no reply " << int(replyType);
        if (!reply) return {};
        EXPECT_EQ(reply->context, message.context);
        EXPECT_EQ(reply->deviceAddress, message.deviceAddress);
        return *reply;
    }

    // The first four payload bytes as a signed 32-bit result.
    static std::int32_t result(const ClientMessage& reply) { return static_cast<std::int32_t>(reply.payloadU32(0)); }

    test::TempDir dir_;
    std::unique_ptr<test::SimulatedHub> hub_;
    std::vector<std::unique_ptr<ProtocolClient>> others_;
    std::vector<std::uint16_t> bindings_;
    int savedPingTimeout_ = 9;
};

TEST_F(HubRequests, TableHoldsTheHubAndNicknameRequestsAndNothingUnlisted) {
    // Every type the table handles must be listed here; the loop below also requires the six hub
    // and nickname types to be handled.
    const std::set<int> allowed = {0,  2,  9,  10, 13, 15, 18, 20, 22, 25, 26, 28, 30, 33, 35, 36,
                                   40, 42, 45, 47, 48, 50, 51, 54, 56, 59, 61, 62, 63, 64, 66, 68,
                                   69, 70, 72, 74, 75, 77, 78, 80, 81, 83, 84, 85, 87, 88};
    for (int type = 0; type < 256; ++type) {
        if (handlerTable().handles(static_cast<std::uint8_t>(type))) {
            EXPECT_TRUE(allowed.count(type)) << type;
        }
    }
    for (int type : {20, 42, 48, 59, 83, 84}) EXPECT_TRUE(handlerTable().handles(static_cast<std::uint8_t>(type))) << type;
}

TEST_F(HubRequests, PortStatusAndPowerAnswerOnceAndOnlyTheHolderIsRefusedToOthers) {
    auto client = connect();
    ClientMessage status = exchange(*client, request(kMsgGetPortStatus, {}, kDevice), kMsgPortStatusResult);
    // A 4-byte result, then the 2-byte port status, low byte first: 0x03 | 0x01 << 8 rebuilds the
    // 0x0103 set in start.
    ASSERT_EQ(status.payload.size(), 6u);
    EXPECT_EQ(result(status), 4);
    EXPECT_EQ(status.payload[4] | status.payload[5] << 8, 0x0103);

    // 256: the low byte switches, so this is "off".
    ClientMessage power = exchange(*client, request(kMsgSetPortPower, {0, 1, 0, 0}, kDevice), kMsgPortPowerResult);
    ASSERT_EQ(power.payload.size(), 4u);
    EXPECT_EQ(result(power), 0);
    EXPECT_EQ(hub_->portStatus(2), 0);
    // A payload shorter than four bytes is refused.
    EXPECT_EQ(result(exchange(*client, request(kMsgSetPortPower, {1}, kDevice), kMsgPortPowerResult)), -22);
    EXPECT_EQ(result(exchange(*client, request(kMsgSetPortPower, {1, 0, 0, 0}, kDevice), kMsgPortPowerResult)), 0);
    EXPECT_EQ(hub_->portStatus(2) & 0x0100, 0x0100);

    holdByOther(kDevice);
    // Counting hub requests first shows that the refusals below never reach the hub.
    const std::size_t asked = hub_->requests().size();
    EXPECT_EQ(result(exchange(*client, request(kMsgGetPortStatus, {}, kDevice), kMsgPortStatusResult)), -19);
    EXPECT_EQ(result(exchange(*client, request(kMsgSetPortPower, {0, 0, 0, 0}, kDevice), kMsgPortPowerResult)), -19);
    EXPECT_EQ(hub_->requests().size(), asked);
    // An address with no listed device gets the same refusal.
    EXPECT_EQ(result(exchange(*client, request(kMsgGetPortStatus, {}, 999), kMsgPortStatusResult)), -19);
}

TEST_F(HubRequests, HubClassRequestsCarryTheirDataAndStayClassRequests) {
    auto client = connect();
    // An 8-byte setup: request type and request, then value, index and length, each two bytes low
    // first. Length 15 sizes the reply to 4 + 15 bytes, of which the result reports 10 filled.
    ClientMessage descriptor =
        exchange(*client, request(kMsgHubControl, {0xa0, 6, 0x00, 0x29, 0, 0, 15, 0}, kHub), kMsgHubControlResult);
    ASSERT_EQ(descriptor.payload.size(), 4u + 15u);
    EXPECT_EQ(result(descriptor), 10);
    EXPECT_EQ(Bytes(descriptor.payload.begin() + 4, descriptor.payload.begin() + 14),
              (Bytes{0x0a, 0x29, 0x08, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff}));

    struct Refused {
        const char* name;
        Bytes payload;
        std::int32_t result;
    };
    // The OUT case announces 4 data bytes but carries 1; the last case has only 3 bytes of setup.
    const Refused refused[] = {
        {"standard SET_CONFIGURATION", {0x00, 9, 0, 0, 0, 0, 0, 0}, -22},
        {"OUT data missing", {0x23, 3, 8, 0, 2, 0, 4, 0, 1}, -22},
        {"setup cut short", {0xa3, 0, 0}, -22},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        ClientMessage reply = exchange(*client, request(kMsgHubControl, r.payload, kHub), kMsgHubControlResult);
        EXPECT_EQ(result(reply), r.result);
    }
    // Switching the port of a device another client holds is that client's business.
    holdByOther(kDevice);
    // Index 2 is port 2 of hub 13, where the held device 132 sits.
    const Bytes portPowerOff = {0x23, 1, 8, 0, 2, 0, 0, 0};
    EXPECT_EQ(result(exchange(*client, request(kMsgHubControl, portPowerOff, kHub), kMsgHubControlResult)), -19);
    EXPECT_EQ(hub_->portStatus(2), 0x0103);
}

TEST_F(HubRequests, HubWorkersAreBoundedAndEveryRequestIsAnswered) {
    WaitingHubNode slow;
    // A device at 77 on port 5 whose parent handle is the blocking node, so each status request
    // for it holds a worker.
    listRecord(77, kHub, 5, nullptr, slow.open());

    auto client = connect();
    // Fills every worker; the next request is answered at once with a refusal instead of waiting
    // or being dropped.
    for (int i = 0; i < kMaxHubWorkers; ++i) ASSERT_TRUE(client->send(request(kMsgGetPortStatus, {}, 77)));
    ASSERT_TRUE(slow.waitForWaiting(kMaxHubWorkers));
    EXPECT_EQ(result(exchange(*client, request(kMsgGetPortStatus, {}, 77), kMsgPortStatusResult)), -16);
    slow.letGo();
    // Once let go, each of the blocked requests still gets its answer.
    for (int i = 0; i < kMaxHubWorkers; ++i) {
        auto reply = client->receiveType(kMsgPortStatusResult, ProtocolClient::Ms(20000));
        ASSERT_TRUE(reply);
        EXPECT_EQ(result(*reply), 4);
    }
    // Workers end after answering; this polls for up to ten seconds.
    for (int i = 0; i < 200 && runningHubWorkers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runningHubWorkers(), 0);
}

// A client that ended its stream still gets what it asked for before it did.
TEST_F(HubRequests, AHubAnswerAfterAHalfCloseReachesTheClient) {
    WaitingHubNode slow;
    listRecord(77, kHub, 5, nullptr, slow.open());
    auto client = connect();
    // The request is on the hub when the client closes its writing side.
    ASSERT_TRUE(client->send(request(kMsgGetPortStatus, {}, 77)));
    ASSERT_TRUE(slow.waitForWaiting(1));
    ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
    // Time for the server to see the end of the stream (it must not remove the connection yet).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slow.letGo();
    auto reply = client->receiveType(kMsgPortStatusResult, ProtocolClient::Ms(20000));
    ASSERT_TRUE(reply) << "the answer was lost with the connection";
    EXPECT_EQ(result(*reply), 4);
    // Answered: the connection goes without waiting for its grace.
    EXPECT_TRUE(client->waitForClose(ProtocolClient::Ms(20000)));
}

// The hub worker decides these refusals; they are the requester's lines all the same.
TEST_F(HubRequests, RefusalsDecidedOnTheHubWorkerAreThrottled) {
    // The holder stays silent: on a slow machine it must not be timed out, freeing the device.
    runSettings().pingTimeout = 600;
    // Another connection holds the device on port 2, so each request below is refused on the
    // worker.
    holdByOther(kDevice);
    auto client = connect();
    test::LogCapture log;
    const Bytes portPowerOff = {0x23, 1, 8, 0, 2, 0, 0, 0};
    // Sixty refusals in a row give the throttle enough lines to cut.
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(result(exchange(*client, request(kMsgHubControl, portPowerOff, kHub), kMsgHubControlResult)), -19);
    }
    EXPECT_EQ(hub_->portStatus(2), 0x0103);
    EXPECT_GE(log.count("Refusing request (type 59)"), 1u);
    // The first few, and a summary should a window have ended.
    EXPECT_LE(log.count("Refusing request (type 59)"), kLogLinesPerWindow + 3) << log.text();
}

// A port remembered for a gone address, or the same port on the other half of
// a USB 3 hub, may hold another connection's device by now: neither a port
// power request nor a hub class request may switch it.
TEST_F(HubRequests, APortWithAnotherClientsDeviceOnItNowIsNotSwitched) {
    auto client = connect();
    // Four-byte payloads, value 0 for off and 1 for on.
    const Bytes off = {0, 0, 0, 0};
    const Bytes on = {1, 0, 0, 0};
    // 132 switched off leaves; another device comes up on that port and another client takes it.
    ASSERT_EQ(result(exchange(*client, request(kMsgSetPortPower, off, kDevice), kMsgPortPowerResult)), 0);
    // Drops 132 from the list; its port stays remembered from the switch-off.
    unlistManagedDevice(kDevice).reset();
    hub_->setPortStatus(2, 0x0103);
    // 133 now sits on port 2 of hub 13, the port the old address 132 names.
    listRecord(133, kHub, 2, nullptr, hub_->open());

    // The two halves of a USB 3 hub: port 3 of the USB 2 half (31) is port 3 of the USB 3 half (41).
    const ContainerId container = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    test::SimulatedHub high(test::HubModel::highSpeedHalf(container));
    test::SimulatedHub super(test::HubModel::superSpeedHalf(container));
    // The two halves sit on port 1 of parents 1 and 2; 313 and 413 sit on port 3 of each, sharing
    // the container id that pairs them.
    listRecord(31, 1, 1, high.open(), nullptr);
    listRecord(41, 2, 1, super.open(), nullptr);
    listRecord(313, 31, 3, nullptr, high.open(), container);
    listRecord(413, 41, 3, nullptr, super.open(), container);
    // Other clients hold 133 on the old port and 413 on the twin of 313's port.
    holdByOther(133);
    holdByOther(413);

    struct Case {
        const char* name;
        ClientMessage message;
        std::uint8_t replyType;
        const test::SimulatedHub* hub;
        unsigned port;
    };
    const Case cases[] = {
        {"power off through the old address", request(kMsgSetPortPower, off, kDevice), kMsgPortPowerResult,
         hub_.get(), 2},
        {"power off of the device on the twin port", request(kMsgSetPortPower, off, 313), kMsgPortPowerResult,
         &high, 3},
        {"CLEAR_FEATURE(PORT_POWER) to the USB 2 half", request(kMsgHubControl, {0x23, 1, 8, 0, 3, 0, 0, 0}, 31),
         kMsgHubControlResult, &high, 3},
    };
    // No power request may reach any of the three hubs during the cases.
    const std::size_t switched = hub_->powerRequests().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result(exchange(*client, c.message, c.replyType)), -19);
        EXPECT_EQ(c.hub->portStatus(c.port) & c.hub->powerBit(), c.hub->powerBit()) << "the held device's port is on";
    }
    EXPECT_EQ(hub_->powerRequests().size(), switched);
    EXPECT_TRUE(high.powerRequests().empty());
    EXPECT_TRUE(super.powerRequests().empty());
    EXPECT_EQ(super.portStatus(3) & super.powerBit(), super.powerBit());

    // Nobody holds the port any more: the remembered entry still switches it.
    for (std::uint16_t id : bindings_) removeBinding(id);
    bindings_.clear();
    // Address 132 is no longer listed, yet its remembered port is switched.
    EXPECT_EQ(result(exchange(*client, request(kMsgSetPortPower, off, kDevice), kMsgPortPowerResult)), 0);
    EXPECT_EQ(hub_->portStatus(2), 0);
    EXPECT_EQ(result(exchange(*client, request(kMsgSetPortPower, on, kDevice), kMsgPortPowerResult)), 0);
    EXPECT_EQ(hub_->portStatus(2) & hub_->powerBit(), hub_->powerBit());
}

// The holder is asked again on the hub worker, right before the hub is: a
// binding that ended or changed hands while the request waited stops it.
TEST_F(HubRequests, APortPowerRequestIsCheckedAgainWhenTheHubIsAsked) {
    test::SimulatedHub slow(test::HubModel::qemuHub());
    listRecord(14, 1, 4, slow.open(), nullptr);
    listRecord(141, 14, 1, nullptr, slow.open());
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    // The worker's first request to the hub (its Container ID) waits for the test.
    slow.device()->setCallObserver([&](unsigned long request) {
        if (request != USBDEVFS_CONTROL) return;
        std::unique_lock<std::mutex> lock(mutex);
        // Calls made while unarmed pass straight through.
        if (!armed) return;
        armed = false;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
    });

    struct Case {
        const char* name;
        bool release;   // the requester's binding ends
        int takeBy;     // then: 0 nobody, 1 the requester again, 2 another connection
        std::int32_t result;
    };
    const Case cases[] = {
        {"binding unchanged", false, 0, 0},
        {"given up", true, 0, -19},
        {"given up and taken again", true, 1, -19},
        {"taken over by another connection", true, 2, -19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no bindings, port 1 powered at 0x0103 and the requester holding
        // 141.
        for (std::uint16_t id : bindings_) removeBinding(id);
        bindings_.clear();
        slow.setPortStatus(1, 0x0103);
        std::uint16_t requester = 0;
        auto client = connect(&requester);
        const std::uint16_t binding = bindTo(requester, 141);
        const std::size_t switched = slow.powerRequests().size();
        {
            std::lock_guard<std::mutex> guard(mutex);
            armed = true;
        }
        ASSERT_TRUE(client->send(request(kMsgSetPortPower, {0, 0, 0, 0}, 141)));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
        }
        // These changes are made while the worker is paused, before it asks the hub to switch.
        if (c.release) removeBinding(binding);
        // A new binding by the same connection gets a new id (900 plus the bindings made), so it
        // still counts as a change.
        if (c.takeBy == 1) bindTo(requester, 141);
        if (c.takeBy == 2) holdByOther(141);
        {
            std::lock_guard<std::mutex> guard(mutex);
            held = false;
            changed.notify_all();
        }
        auto reply = client->receiveType(kMsgPortPowerResult, ProtocolClient::Ms(20000));
        ASSERT_TRUE(reply);
        EXPECT_EQ(result(*reply), c.result);
        // Exactly one power request reaches the hub when the request goes through, none when it is
        // refused.
        EXPECT_EQ(slow.powerRequests().size() - switched, c.result == 0 ? 1u : 0u);
    }
}

// Shutdown waits for the hub requests under way, but a hub that never answers
// does not hold it past its deadline; no request starts afterwards.
TEST_F(HubRequests, StoppingWaitsForHubWorkersUnderWayUpToItsDeadline) {
    WaitingHubNode hung;
    listRecord(77, kHub, 5, nullptr, hung.open());
    auto client = connect();
    ASSERT_TRUE(client->send(request(kMsgGetPortStatus, {}, 77)));
    ASSERT_TRUE(hung.waitForWaiting(1));
    // With a 100 ms deadline the stop gives up while the hung request runs, yet it still blocks
    // new requests.
    EXPECT_FALSE(stopHubWorkers(std::chrono::milliseconds(100))) << "the hung request is still under way";
    const std::size_t asked = hub_->requests().size();
    // Even the device at 132, whose hub answers at once, is refused now, and its hub is not asked.
    EXPECT_EQ(result(exchange(*client, request(kMsgGetPortStatus, {}, kDevice), kMsgPortStatusResult)), -19);
    EXPECT_EQ(hub_->requests().size(), asked) << "no request starts once stopped";

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_TRUE(stopHubWorkers(std::chrono::seconds(20)));
        EXPECT_EQ(runningHubWorkers(), 0);
        stopped.store(true);
    });
    // Polls for about 200 ms: the stop must still be waiting while the request hangs.
    for (int i = 0; i < 20 && !stopped.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stopped.load()) << "the stop did not wait for the request under way";
    hung.letGo();
    stopper.join();
    auto reply = client->receiveType(kMsgPortStatusResult, ProtocolClient::Ms(20000));
    ASSERT_TRUE(reply);
    // The request held across the stop is answered normally once let go.
    EXPECT_EQ(result(*reply), 4);
    allowHubWorkers();
}

Bytes nicknamePayload(std::uint16_t vendor, std::uint16_t product, std::uint32_t address, const std::string& nickname,
                      const std::optional<std::string>& serial = std::nullopt) {
    // 72 bytes: vendor and product at 0 and 2, address at 4, each low byte first, and the nickname
    // in bytes 8 to 71; a serial makes it 200 bytes, with the serial from 72.
    Bytes payload(serial ? 200 : 72, 0);
    payload[0] = vendor & 0xff;
    payload[1] = vendor >> 8;
    payload[2] = product & 0xff;
    payload[3] = product >> 8;
    for (int i = 0; i < 4; ++i) payload[4 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    std::copy(nickname.begin(), nickname.end(), payload.begin() + 8);
    if (serial) std::copy(serial->begin(), serial->end(), payload.begin() + 72);
    return payload;
}

// The nickname is read as 64 bytes at offset 157 of a device info message.
std::string nicknameOf(const ClientMessage& info) { return info.payloadText(157, 64); }

TEST_F(HubRequests, NicknameChangeFollowsTheHookAndIsBroadcastAndSaved) {
    struct Case {
        const char* hook;  // nullptr: none
        bool changed;
        bool permissionText;
    };
    // No hook and exit 0 let the change through; exit 1, exit 2 and a killed hook refuse it, and
    // only exit 2 sends the permission text.
    const Case cases[] = {{nullptr, true, false}, {"exit 0", true, false}, {"exit 1", false, false},
                          {"exit 2", false, true}, {"kill -9 $$", false, false}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook ? c.hook : "no hook");
        if (c.hook) setConfigProperty("onChangeNickname", c.hook);
        else configStore().removeConfigProperty("onChangeNickname");
        auto requester = connect();
        auto other = connect();
        const std::string name = "hub " + std::to_string(++round);
        // The nickname names the hub at 13 by its ids and address; the message itself carries
        // address 0.
        ASSERT_TRUE(requester->send(request(kMsgChangeNickname, nicknamePayload(0x0409, 0x55aa, kHub, name), 0)));
        if (c.changed) {
            for (ProtocolClient* client : {requester.get(), other.get()}) {
                auto info = client->receiveType(kMsgDeviceInfo, ProtocolClient::Ms(20000));
                ASSERT_TRUE(info);
                EXPECT_EQ(nicknameOf(*info), name);
            }
            // Saved as name, vendor and product in hex, then address, e.g. "hub 1,0409,55aa,13".
            EXPECT_EQ(getConfigRaw("DeviceNicknames").value_or(""), name + ",0409,55aa,13");
        } else {
            if (c.permissionText) {
                auto text = requester->receiveType(kMsgUserText, ProtocolClient::Ms(20000));
                ASSERT_TRUE(text);
                EXPECT_EQ(text->payloadText(0, text->payload.size()), "INSUFFICIENT_PERMISSIONS_MSG");
            }
            // An echo answered after the change would have gone out shows none came.
            ASSERT_TRUE(requester->send(ClientMessage::of(2)));
            while (auto m = requester->receive(ProtocolClient::Ms(20000))) {
                ASSERT_NE(m->type, kMsgDeviceInfo);
                if (m->type == 17) break;
            }
            EXPECT_NE(getConfigRaw("DeviceNicknames").value_or(""), name + ",0409,55aa,13");
        }
        // The refused change's worker may still be ending; the next case changes the hook.
        EXPECT_EQ(waitForDetachedThreads(std::chrono::seconds(60)), 0u);
    }
}

TEST_F(HubRequests, NicknameRequestsThatCannotBeStoredAreRefused) {
    auto client = connect();
    // Refused: a comma, a ${...} reference, a tab, a comma in the serial, vendor 0 with no serial,
    // and a 71-byte payload, one short of the 72 minimum.
    const Bytes refused[] = {
        nicknamePayload(0x0409, 0x55aa, kHub, "a,b"),
        nicknamePayload(0x0409, 0x55aa, kHub, "x${HOME}"),
        nicknamePayload(0x0409, 0x55aa, kHub, "tab\there"),
        nicknamePayload(0x0409, 0x55aa, kHub, "ok", std::string("se,rial")),
        nicknamePayload(0, 0, kHub, "vendor zero"),
        Bytes(71, 'x'),
    };
    for (const Bytes& payload : refused) ASSERT_TRUE(client->send(request(kMsgChangeNickname, payload, 0)));
    // A serial change after them goes through, so the refused ones had their turn.
    ASSERT_TRUE(client->send(request(kMsgChangeNickname, nicknamePayload(0, 0, kHub, "by serial", "S1"), 0)));
    auto info = client->receiveType(kMsgDeviceInfo, ProtocolClient::Ms(20000));
    ASSERT_TRUE(info);
    // Its entry being the whole saved list shows that none of the refused ones was stored.
    EXPECT_EQ(getConfigRaw("DeviceNicknames").value_or(""), "by serialS1,0000,0000,2");
}

}  // namespace
}  // namespace tavlink
