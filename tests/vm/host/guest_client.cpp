/*
 * Implements host-side helpers that talk to the guest's daemon through a ProtocolClient and hand
 * off guest steps through files in a shared directory. GuestClient::open() starts a keep-alive
 * thread that also sends, so every send goes through sendLock_. Only the test thread receives,
 * through await(), which keeps non-matching messages in skipped_ for later waits. close(), which
 * the destructor also calls, stops and joins that thread before closing the connection. The free
 * functions check bind, device-info and unbind messages at fixed payload offsets.
 */
#include "tests/vm/host/guest_client.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

namespace tavlink::vmtest {

using namespace std::chrono_literals;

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

// Keeps every decimal digit in order and drops the rest; a name with no digits makes std::stoul
// throw std::invalid_argument, and a value past 32 bits is cut by the cast.
std::uint32_t addressOf(const std::string& sysfsName) {
    std::string digits;
    for (char c : sysfsName) {
        if (c >= '0' && c <= '9') digits += c;
    }
    return static_cast<std::uint32_t>(std::stoul(digits));
}

bool connectToGuest(tavlink::test::ProtocolClient& client) {
    // An unset variable gives atoi 0, so the port > 0 test returns false without trying to
    // connect.
    const int port = std::atoi(env("TAVLINK_VM_PORT").c_str());
    return port > 0 && client.connect(static_cast<std::uint16_t>(port));
}

bool guestStep(const std::string& name) {
    const std::string dir = env("TAVLINK_VM_STEPS");
    if (dir.empty()) {
        ADD_FAILURE() << "no TAVLINK_VM_STEPS: run by vm_host_steps";
        return false;
    }
    const std::string path = dir + "/" + name;
    { std::ofstream(path + ".tmp") << name << "\n"; }
    std::filesystem::rename(path + ".tmp", path);
    // Polls every 200 ms for up to 300 seconds; only the first line of NAME.done counts, and
    // anything but exactly "ok" fails the step.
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
    // The address comes from payload offset 132 and the state from byte 136, which the size test
    // guards.
    return m.type == kDeviceInfo && m.payloadU32(132) == address && m.payload.size() > 136 &&
           m.payload[136] == state;
}

std::int32_t resultOf(const ClientMessage& m) { return static_cast<std::int32_t>(m.payloadU32(0)); }

bool GuestClient::open(const std::string& clientId, const std::string& host) {
    if (!connectToGuest(client_)) return false;
    std::optional<ClientMessage> info = client_.hello(clientId, host, {6, 0, 0});
    // A hello answer shorter than 184 bytes counts as failure; bytes 168 to 183 become the 16-byte
    // UUID that useDevice compares with what a watcher sees.
    if (!info || info->payload.size() < 184) return false;
    uuid_.assign(info->payload.begin() + 168, info->payload.begin() + 184);
    // The thread holds sendLock_ except inside wait_for, so it sends at once and then every two
    // seconds until stop_ is set; the predicate keeps a spurious wake-up from sending early.
    keepAlive_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(sendLock_);
        while (!stop_) {
            client_.send(ClientMessage::of(kKeepAlive));
            stopped_.wait_for(lock, 2s, [this] { return stop_; });
        }
    });
    return true;
}

bool GuestClient::send(std::uint8_t type, std::uint32_t address, std::vector<std::uint8_t> payload,
                       std::array<std::uint32_t, 5> context) {
    ClientMessage m = ClientMessage::of(type, std::move(payload));
    m.deviceAddress = address;
    m.context = context;
    std::lock_guard<std::mutex> guard(sendLock_);
    return client_.send(m);
}

std::optional<ClientMessage> GuestClient::await(const std::function<bool(const ClientMessage&)>& match, Ms timeout) {
    // Earlier skipped messages are searched first, oldest first, so an answer that arrived during
    // another wait is not lost.
    if (auto it = std::find_if(skipped_.begin(), skipped_.end(), match); it != skipped_.end()) {
        ClientMessage m = *it;
        skipped_.erase(it);
        return m;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The time left is recomputed on each pass, so non-matching messages do not stretch the
        // total wait: with 119.5 s of a 120 s time-out spent, receive gets 500 ms.
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<ClientMessage> m = client_.receive(left);
        if (!m) return std::nullopt;
        if (match(*m)) return m;
        // Type 12 messages are dropped instead of kept.
        if (m->type != 12) skipped_.push_back(*m);
    }
}

std::optional<ClientMessage> GuestClient::awaitType(std::uint8_t type, Ms timeout) {
    return await([type](const ClientMessage& m) { return m.type == type; }, timeout);
}

std::optional<ClientMessage> GuestClient::awaitInfo(std::uint32_t address, std::uint8_t state) {
    return await([&](const ClientMessage& m) { return isInfo(m, address, state); });
}

std::vector<ClientMessage> GuestClient::drain() {
    // The echo reply can only follow what the daemon sent before it, so once it arrives everything
    // earlier is in skipped_ and is handed over.
    send(kEcho, 0);
    EXPECT_TRUE(awaitType(kEchoReply)) << "no echo reply";
    return takeSkipped();
}

std::vector<ClientMessage> GuestClient::takeSkipped() { return std::exchange(skipped_, {}); }

std::map<std::uint32_t, std::uint8_t> GuestClient::list() {
    // This context marks the list's own device-info answers; device-info broadcasts carry other
    // contexts and stay skipped.
    const std::array<std::uint32_t, 5> context = {9, 1, 9, 1, 9};
    send(kListDevices, 0, {}, context);
    send(kEcho, 0);
    std::map<std::uint32_t, std::uint8_t> devices;
    while (std::optional<ClientMessage> m = await([&context](const ClientMessage& m) {
               return m.type == kEchoReply || (m.type == kDeviceInfo && m.context == context);
           })) {
        // The echo sent after the request ends the list; each answer sets devices[address] =
        // state, so an info for 131 with state 3 gives devices[131] = 3.
        if (m->type == kEchoReply) return devices;
        devices[m->payloadU32(132)] = m->payload[136];
    }
    ADD_FAILURE() << "no echo reply after the list";
    return devices;
}

bool GuestClient::waitForClose(Ms timeout) { return client_.waitForClose(timeout); }

void GuestClient::close() {
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        // stop_ is set under the mutex the thread waits with, so the thread cannot miss it between
        // checking the predicate and waiting.
        stop_ = true;
    }
    stopped_.notify_all();
    // The join comes before client_.close(), so the thread never sends on a closed client;
    // joinable() lets a second close, or one on a client that was never opened, skip the join.
    if (keepAlive_.joinable()) keepAlive_.join();
    client_.close();
}

bool openHolderAndWatcher(GuestClient& holder, GuestClient& watcher, std::map<std::uint32_t, std::uint8_t>& listed) {
    if (!holder.open("alice", "desk") || !watcher.open("bob", "laptop")) return false;
    listed = watcher.list();
    return true;
}

void useDevice(GuestClient& holder, GuestClient& watcher, std::uint32_t address, const std::string& product) {
    // Every failure below is tagged with the address; an ASSERT leaves only this helper, so
    // callers check HasFatalFailure().
    SCOPED_TRACE(address);
    ASSERT_TRUE(holder.send(kUseDevice, address));
    std::optional<ClientMessage> result = holder.awaitType(kBindResult);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->deviceAddress, address);
    EXPECT_EQ(resultOf(*result), 1);
    EXPECT_EQ(result->payloadText(65558, 122), product);

    // In the watcher's device info, the product is at offset 68, the holder's client id at 226,
    // its host at 434, its UUID at 137 to 152 and its IPv4 address at 153 to 156.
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
    // Matches only the unbound message for this address, so others stay skipped; its first four
    // payload bytes hold the reason.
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

}  // namespace tavlink::vmtest
