// Runs on the host against the daemon in the QEMU guest (vm lane): clients
// take real devices, give them back and lose them, while the case checks the
// guest's kernel drivers in between. The program asks for such a guest step by
// creating TAVLINK_VM_STEPS/NAME and goes on once NAME.done holds "ok"
// (vm_host_steps in vm.sh runs the case's step_NAME function for it).
// TAVLINK_VM_PORT is the forwarded port, TAVLINK_VM_SNAPSHOT the guest's sysfs
// as the case copied it last.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/device_request_payloads.h"
#include "tests/support/protocol_client.h"

namespace {

using tavlink::test::bulkPayload;
using tavlink::test::ClientMessage;
using tavlink::test::ProtocolClient;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr std::uint8_t kEcho = 2;
constexpr std::uint8_t kDeviceUnbound = 7;
constexpr std::uint8_t kListDevices = 9;
constexpr std::uint8_t kKeepAlive = 15;
constexpr std::uint8_t kDeviceInfo = 16;
constexpr std::uint8_t kEchoReply = 17;
constexpr std::uint8_t kBulkTransfer = 18;
constexpr std::uint8_t kBulkTransferResult = 19;
constexpr std::uint8_t kResetDevice = 22;
constexpr std::uint8_t kResetResult = 23;
constexpr std::uint8_t kUseDevice = 25;
constexpr std::uint8_t kStopUsingDevice = 35;
constexpr std::uint8_t kBindResult = 39;
constexpr std::uint8_t kIgnoreDevice = 61;

constexpr std::uint8_t kStateGone = 0;
constexpr std::uint8_t kStateAvailable = 1;
constexpr std::uint8_t kStateBound = 3;

constexpr std::uint32_t kKeyboard = 11;  // 1-1
constexpr std::uint32_t kTablet = 12;    // 1-2, the keyboard's ids with another serial
constexpr std::uint32_t kAudio = 15;     // 1-5 [46f4:0002]
constexpr std::uint32_t kStorage = 26;   // 2-6 [46f4:0001]
constexpr std::uint32_t kPlugged = 17;   // 1-7, plugged in by the hot-plug case

// Under emulation on a loaded machine a device reset or a re-probe takes many seconds.
constexpr Ms kWait = 120s;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Asks the case for guest step NAME and waits until it is done.
bool guestStep(const std::string& name) {
    const std::string dir = env("TAVLINK_VM_STEPS");
    if (dir.empty()) {
        ADD_FAILURE() << "no TAVLINK_VM_STEPS: run by vm_host_steps";
        return false;
    }
    const std::string path = dir + "/" + name;
    { std::ofstream(path + ".tmp") << name << "\n"; }
    std::filesystem::rename(path + ".tmp", path);
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!std::filesystem::exists(path + ".done")) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "guest step " << name << " not done";
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
    const std::string answer = firstLine(path + ".done");
    EXPECT_EQ(answer, "ok") << "guest step " << name;
    return answer == "ok";
}

bool isInfo(const ClientMessage& m, std::uint32_t address, std::uint8_t state) {
    return m.type == kDeviceInfo && m.payloadU32(132) == address && m.payload.size() > 136 &&
           m.payload[136] == state;
}

// A client of the guest's daemon that remembers what it skipped while waiting.
// It sends keep-alives of its own, so the daemon's time-out never ends it
// while the test waits for the guest.
class GuestClient {
public:
    ~GuestClient() { close(); }

    bool open(const std::string& clientId, const std::string& host) {
        const int port = std::atoi(env("TAVLINK_VM_PORT").c_str());
        if (port <= 0 || !client_.connect(static_cast<std::uint16_t>(port))) return false;
        std::optional<ClientMessage> info = client_.hello(clientId, host, {6, 0, 0});
        if (!info || info->payload.size() < 184) return false;
        uuid_.assign(info->payload.begin() + 168, info->payload.begin() + 184);
        keepAlive_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(sendLock_);
            while (!stop_) {
                client_.send(ClientMessage::of(kKeepAlive));
                stopped_.wait_for(lock, 2s, [this] { return stop_; });
            }
        });
        return true;
    }

    bool send(std::uint8_t type, std::uint32_t address, std::vector<std::uint8_t> payload = {},
              std::array<std::uint32_t, 5> context = {}) {
        ClientMessage m = ClientMessage::of(type, std::move(payload));
        m.deviceAddress = address;
        m.context = context;
        std::lock_guard<std::mutex> guard(sendLock_);
        return client_.send(m);
    }

    // The first message that matches, skipped ones first; the ones before it
    // (pings aside) are kept as skipped.
    std::optional<ClientMessage> await(const std::function<bool(const ClientMessage&)>& match, Ms timeout = kWait) {
        if (auto it = std::find_if(skipped_.begin(), skipped_.end(), match); it != skipped_.end()) {
            ClientMessage m = *it;
            skipped_.erase(it);
            return m;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<ClientMessage> m = client_.receive(left);
            if (!m) return std::nullopt;
            if (match(*m)) return m;
            if (m->type != 12) skipped_.push_back(*m);
        }
    }
    std::optional<ClientMessage> awaitType(std::uint8_t type, Ms timeout = kWait) {
        return await([type](const ClientMessage& m) { return m.type == type; }, timeout);
    }
    std::optional<ClientMessage> awaitInfo(std::uint32_t address, std::uint8_t state) {
        return await([&](const ClientMessage& m) { return isInfo(m, address, state); });
    }

    // Everything the daemon sent before an echo reply: the echo passes the
    // connection's own queue, so what was sent to it before has arrived.
    std::vector<ClientMessage> drain() {
        send(kEcho, 0);
        EXPECT_TRUE(awaitType(kEchoReply)) << "no echo reply";
        return takeSkipped();
    }

    std::vector<ClientMessage> takeSkipped() { return std::exchange(skipped_, {}); }

    // Address -> state of every device listed (the answers carry the
    // request's context; broadcasts in between stay skipped).
    std::map<std::uint32_t, std::uint8_t> list() {
        const std::array<std::uint32_t, 5> context = {9, 1, 9, 1, 9};
        send(kListDevices, 0, {}, context);
        send(kEcho, 0);
        std::map<std::uint32_t, std::uint8_t> devices;
        while (std::optional<ClientMessage> m = await([&context](const ClientMessage& m) {
                   return m.type == kEchoReply || (m.type == kDeviceInfo && m.context == context);
               })) {
            if (m->type == kEchoReply) return devices;
            devices[m->payloadU32(132)] = m->payload[136];
        }
        ADD_FAILURE() << "no echo reply after the list";
        return devices;
    }

    const std::vector<std::uint8_t>& uuid() const { return uuid_; }
    void close() {
        {
            std::lock_guard<std::mutex> guard(sendLock_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (keepAlive_.joinable()) keepAlive_.join();
        client_.close();
    }

private:
    ProtocolClient client_;
    std::mutex sendLock_;  // the keep-alive thread sends too
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread keepAlive_;
    std::vector<std::uint8_t> uuid_;
    std::vector<ClientMessage> skipped_;
};

std::int32_t resultOf(const ClientMessage& m) { return static_cast<std::int32_t>(m.payloadU32(0)); }

// Uses the device and checks the bind result and what another client sees.
void useDevice(GuestClient& holder, GuestClient& watcher, std::uint32_t address, const std::string& product) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(holder.send(kUseDevice, address));
    std::optional<ClientMessage> result = holder.awaitType(kBindResult);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->deviceAddress, address);
    EXPECT_EQ(resultOf(*result), 1);
    EXPECT_EQ(result->payloadText(65558, 122), product);

    std::optional<ClientMessage> info = watcher.awaitInfo(address, kStateBound);
    ASSERT_TRUE(info) << "no state-3 device info";
    EXPECT_EQ(info->payloadText(226, 64), "alice") << "holder's client id";
    EXPECT_EQ(info->payloadText(434, 64), "desk") << "holder's host";
    EXPECT_EQ(std::vector<std::uint8_t>(info->payload.begin() + 137, info->payload.begin() + 153), holder.uuid())
        << "holder's connection UUID";
    // The guest sees the host's forwarded connections come from QEMU's gateway.
    EXPECT_EQ(std::vector<std::uint8_t>(info->payload.begin() + 153, info->payload.begin() + 157),
              (std::vector<std::uint8_t>{10, 0, 2, 2}))
        << "holder's address";
    EXPECT_EQ(info->payloadText(68, 64), product);
}

void expectReleased(GuestClient& holder, GuestClient& watcher, std::uint32_t address, std::uint32_t reason) {
    SCOPED_TRACE(address);
    std::optional<ClientMessage> unbound = holder.await(
        [address](const ClientMessage& m) { return m.type == kDeviceUnbound && m.deviceAddress == address; });
    ASSERT_TRUE(unbound) << "no type 7 for the holder";
    EXPECT_EQ(unbound->payloadU32(0), reason);
    std::optional<ClientMessage> info = watcher.awaitInfo(address, kStateAvailable);
    ASSERT_TRUE(info) << "no state-1 device info";
    EXPECT_EQ(info->payloadText(226, 64), "") << "no holder any more";
    EXPECT_EQ(std::vector<std::uint8_t>(info->payload.begin() + 153, info->payload.begin() + 157),
              (std::vector<std::uint8_t>(4, 0)));
}

TEST(GuestBinding, UseTheKeyboardAndTheDiskThenStopUsingThem) {
    GuestClient holder, watcher;
    ASSERT_TRUE(holder.open("alice", "desk"));
    ASSERT_TRUE(watcher.open("bob", "laptop"));
    ASSERT_EQ(watcher.list()[kKeyboard], kStateAvailable);

    useDevice(holder, watcher, kKeyboard, "QEMU USB Keyboard");
    useDevice(holder, watcher, kStorage, "QEMU USB HARDDRIVE");
    std::map<std::uint32_t, std::uint8_t> listed = holder.list();
    EXPECT_EQ(listed[kKeyboard], kStateBound);
    EXPECT_EQ(listed[kStorage], kStateBound);
    ASSERT_TRUE(guestStep("bound"));

    for (std::uint32_t address : {kKeyboard, kStorage}) {
        ASSERT_TRUE(holder.send(kStopUsingDevice, address));
        expectReleased(holder, watcher, address, 1);
    }
    ASSERT_TRUE(guestStep("released"));
    listed = watcher.list();
    EXPECT_EQ(listed[kKeyboard], kStateAvailable);
    EXPECT_EQ(listed[kStorage], kStateAvailable);

    // Handed back to the kernel, the keyboard is still managed: it can be used again.
    useDevice(holder, watcher, kKeyboard, "QEMU USB Keyboard");
    ASSERT_TRUE(holder.send(kStopUsingDevice, kKeyboard));
    expectReleased(holder, watcher, kKeyboard, 1);
    ASSERT_TRUE(guestStep("released_again"));
}

TEST(GuestBinding, AnotherClientsUseIsDroppedAndItsStopUsingKicksTheHolder) {
    GuestClient holder, other, watcher;
    ASSERT_TRUE(holder.open("alice", "desk"));
    ASSERT_TRUE(other.open("carol", "tower"));
    ASSERT_TRUE(watcher.open("bob", "laptop"));
    watcher.list();
    useDevice(holder, watcher, kKeyboard, "QEMU USB Keyboard");
    other.drain();

    ASSERT_TRUE(other.send(kUseDevice, kKeyboard));
    ASSERT_TRUE(other.send(kStopUsingDevice, kKeyboard));
    expectReleased(holder, watcher, kKeyboard, 2);
    // A bind result for the other client would have been queued before the kick's broadcast.
    ASSERT_TRUE(other.awaitInfo(kKeyboard, kStateAvailable));
    for (const ClientMessage& m : other.takeSkipped()) {
        EXPECT_NE(m.type, kBindResult) << "the second use was answered";
        EXPECT_NE(m.type, kDeviceUnbound);
    }
    ASSERT_TRUE(guestStep("released"));
    EXPECT_EQ(watcher.list()[kKeyboard], kStateAvailable);
}

TEST(GuestBinding, TheHoldersDisconnectReleasesTheDevice) {
    GuestClient holder, watcher;
    ASSERT_TRUE(holder.open("alice", "desk"));
    ASSERT_TRUE(watcher.open("bob", "laptop"));
    watcher.list();
    useDevice(holder, watcher, kStorage, "QEMU USB HARDDRIVE");
    ASSERT_TRUE(guestStep("bound"));

    holder.close();
    std::optional<ClientMessage> info = watcher.awaitInfo(kStorage, kStateAvailable);
    ASSERT_TRUE(info) << "no state-1 device info after the holder left";
    EXPECT_EQ(info->payloadText(226, 64), "");
    ASSERT_TRUE(guestStep("released"));
    EXPECT_EQ(watcher.list()[kStorage], kStateAvailable);
}

TEST(GuestBinding, TheDaemonsStopEndsTheHoldersConnection) {
    GuestClient holder, watcher;
    ASSERT_TRUE(holder.open("alice", "desk"));
    ASSERT_TRUE(watcher.open("bob", "laptop"));
    watcher.list();
    useDevice(holder, watcher, kStorage, "QEMU USB HARDDRIVE");
    ASSERT_TRUE(guestStep("stop"));
    EXPECT_FALSE(holder.awaitType(kBindResult, 60s)) << "the connection outlived the daemon";
}

TEST(GuestBinding, ARefusingAuthorizationCommandGivesUnauthorized) {
    GuestClient holder, watcher;
    ASSERT_TRUE(holder.open("alice", "desk"));
    ASSERT_TRUE(watcher.open("bob", "laptop"));
    watcher.list();
    ASSERT_TRUE(holder.send(kUseDevice, kKeyboard));
    std::optional<ClientMessage> result = holder.awaitType(kBindResult);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->deviceAddress, kKeyboard);
    EXPECT_EQ(resultOf(*result), -4);
    for (const ClientMessage& m : watcher.drain()) {
        EXPECT_FALSE(m.type == kDeviceInfo && m.payloadU32(132) == kKeyboard) << "state " << int(m.payload[136]);
    }
    EXPECT_EQ(watcher.list()[kKeyboard], kStateAvailable);
}

TEST(GuestBinding, IgnoredDevicesAreUnmanagedAndNoLongerListed) {
    const std::string serial = firstLine(env("TAVLINK_VM_SNAPSHOT") + "/1-1/serial");
    ASSERT_FALSE(serial.empty());
    ASSERT_NE(firstLine(env("TAVLINK_VM_SNAPSHOT") + "/1-2/serial"), serial);
    GuestClient client, watcher;
    ASSERT_TRUE(client.open("alice", "desk"));
    ASSERT_TRUE(watcher.open("bob", "laptop"));
    std::map<std::uint32_t, std::uint8_t> before = watcher.list();
    for (std::uint32_t address : {kKeyboard, kTablet, kAudio, kStorage}) ASSERT_TRUE(before.count(address)) << address;

    // The audio device by its ids, then the keyboard by its serial (the tablet shares its ids).
    ASSERT_TRUE(client.send(kIgnoreDevice, 0, {0xf4, 0x46, 0x02, 0x00}));
    ASSERT_TRUE(watcher.awaitInfo(kAudio, kStateGone));
    std::vector<std::uint8_t> bySerial(133, 0);
    bySerial[0] = 0x27;
    bySerial[1] = 0x06;
    bySerial[2] = 0x01;
    bySerial[4] = 1;
    std::copy(serial.begin(), serial.end(), bySerial.begin() + 5);
    ASSERT_TRUE(client.send(kIgnoreDevice, 0, bySerial));
    ASSERT_TRUE(watcher.awaitInfo(kKeyboard, kStateGone));

    for (const ClientMessage& m : watcher.drain()) {
        EXPECT_FALSE(m.type == kDeviceInfo && m.payloadU32(132) != kAudio && m.payloadU32(132) != kKeyboard)
            << "device " << m.payloadU32(132) << " changed";
    }
    std::map<std::uint32_t, std::uint8_t> after = watcher.list();
    before.erase(kAudio);
    before.erase(kKeyboard);
    EXPECT_EQ(after, before);
}

TEST(GuestBinding, APluggedDeviceIsAnnouncedAndItsRemovalWhileBoundSurpriseUnbindsIt) {
    GuestClient holder, watcher;
    ASSERT_TRUE(holder.open("alice", "desk"));
    ASSERT_TRUE(watcher.open("bob", "laptop"));
    ASSERT_FALSE(watcher.list().count(kPlugged));
    ASSERT_TRUE(guestStep("plug"));

    std::optional<ClientMessage> plugged = watcher.awaitInfo(kPlugged, kStateAvailable);
    ASSERT_TRUE(plugged) << "no device info for the plugged keyboard";
    EXPECT_EQ(plugged->context, (std::array<std::uint32_t, 5>{})) << "a broadcast answers no request";
    EXPECT_EQ(plugged->payloadText(68, 64), "QEMU USB Keyboard");
    EXPECT_EQ(plugged->payload[499], 7) << "port";
    EXPECT_EQ(plugged->payloadU32(500), 1u) << "parent hub usb1";

    useDevice(holder, watcher, kPlugged, "QEMU USB Keyboard");
    // Interrupt IN on the keyboard's endpoint: no key is pressed, so it stays pending.
    const std::array<std::uint32_t, 5> context = {71, 72, 73, 74, 75};
    ASSERT_TRUE(holder.send(kBulkTransfer, kPlugged, bulkPayload(0x81, 0, 1, 8), context));
    for (const ClientMessage& m : holder.drain()) {
        EXPECT_NE(m.type, kBulkTransferResult) << "answered before the removal: " << resultOf(m);
    }
    ASSERT_TRUE(guestStep("unplug"));

    // The kernel may end the URB itself (-ESHUTDOWN) before the daemon unmanages the device.
    std::optional<ClientMessage> answer = holder.awaitType(kBulkTransferResult);
    ASSERT_TRUE(answer) << "the pending interrupt IN was never answered";
    EXPECT_EQ(answer->context, context);
    EXPECT_TRUE(resultOf(*answer) == -19 || resultOf(*answer) == -ESHUTDOWN) << resultOf(*answer);
    std::printf("the pending interrupt IN was answered %d\n", resultOf(*answer));
    std::optional<ClientMessage> unbound = holder.awaitType(kDeviceUnbound);
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->deviceAddress, kPlugged);
    EXPECT_EQ(unbound->payloadU32(0), 1u);
    ASSERT_TRUE(holder.awaitInfo(kPlugged, kStateGone));
    for (const ClientMessage& m : holder.drain()) {
        EXPECT_NE(m.type, kBulkTransferResult) << "answered twice";
    }

    // A surprise unbind broadcasts no state 1: the next news of the device is that it is gone.
    std::optional<ClientMessage> next = watcher.await(
        [](const ClientMessage& m) { return m.type == kDeviceInfo && m.payloadU32(132) == kPlugged; });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->payload[136], kStateGone);
    EXPECT_FALSE(watcher.list().count(kPlugged));
}

// The case's onReset hook holds a reset on the op thread for seconds; the
// stop-using behind it hands the keyboard back to the kernel, which must not
// see the reset's interface claims after it got the keyboard back.
TEST(GuestBinding, TheHandBackWaitsForAResetUnderWay) {
    GuestClient holder, watcher;
    ASSERT_TRUE(holder.open("alice", "desk"));
    ASSERT_TRUE(watcher.open("bob", "laptop"));
    watcher.list();
    useDevice(holder, watcher, kKeyboard, "QEMU USB Keyboard");
    ASSERT_TRUE(guestStep("bound"));
    ASSERT_TRUE(holder.send(kResetDevice, kKeyboard));
    ASSERT_TRUE(holder.send(kStopUsingDevice, kKeyboard));
    expectReleased(holder, watcher, kKeyboard, 1);
    std::optional<ClientMessage> reset = holder.awaitType(kResetResult);
    ASSERT_TRUE(reset) << "the reset under way was never answered";
    // -19 when the hand-back took the descriptor before the hook let the reset go on.
    std::printf("the reset under way was answered %d\n", resultOf(*reset));
    ASSERT_TRUE(guestStep("handed_back"));
    EXPECT_EQ(watcher.list()[kKeyboard], kStateAvailable);
}

}  // namespace
