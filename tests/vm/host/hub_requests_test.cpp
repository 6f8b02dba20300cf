// Runs on the host against the daemon in the QEMU guest (vm lane): hub port
// status, port power, hub class requests, port claims and nicknames over the
// forwarded port. What the guest must compare is written to TAVLINK_VM_OUT
// (the guest's /share/out), one "NAME HEX" line per value.
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"
#include "tests/vm/host/guest_client.h"

namespace {

using tavlink::test::ProtocolClient;
using Bytes = std::vector<std::uint8_t>;
using namespace tavlink::vmtest;
using namespace std::chrono_literals;

// These message types are used only here; the shared ones come from guest_client.h.
constexpr std::uint8_t kPortStatus = 20;
constexpr std::uint8_t kPortStatusResult = 21;
constexpr std::uint8_t kPortPower = 48;
constexpr std::uint8_t kPortPowerResult = 49;
constexpr std::uint8_t kHubControl = 59;
constexpr std::uint8_t kHubControlResult = 60;
constexpr std::uint8_t kChangeNickname = 42;
constexpr std::uint8_t kClaimPort = 83;
constexpr std::uint8_t kReleasePort = 84;

// Two lowercase digits per byte, high nibble first: {0x0a, 0x29} becomes "0a29", the form written
// to TAVLINK_VM_OUT.
std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

class GuestHubRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(connectToGuest(client));
        ASSERT_TRUE(client.hello());
    }

    ClientMessage exchange(std::uint8_t type, Bytes payload, std::uint32_t address, std::uint8_t replyType) {
        ClientMessage request = ClientMessage::of(type, std::move(payload));
        // A fixed non-zero context lets the reply be checked for carrying it back, along with the
        // device address.
        request.context = {7, 6, 5, 4, 3};
        request.deviceAddress = address;
        EXPECT_TRUE(client.send(request));
        auto reply = client.receiveType(replyType, 60s);
        EXPECT_TRUE(reply) << "no reply " << int(replyType);
        // With no reply an empty message is returned, so the callers' payload size checks fail
        // instead of reading past the payload.
        if (!reply) return {};
        EXPECT_EQ(reply->context, request.context);
        EXPECT_EQ(reply->deviceAddress, address);
        return *reply;
    }

    std::pair<std::int32_t, std::uint16_t> portStatus(const std::string& name) {
        ClientMessage reply = exchange(kPortStatus, {}, addressOf(name), kPortStatusResult);
        // A status reply is exactly 6 bytes: a signed result, then the little-endian port status,
        // so bytes 03 01 give 0x0103. Any other size yields the result -1000.
        if (reply.payload.size() != 6) return {-1000, 0};
        return {static_cast<std::int32_t>(reply.payloadU32(0)),
                static_cast<std::uint16_t>(reply.payload[4] | reply.payload[5] << 8)};
    }

    std::int32_t power(const std::string& name, bool on) {
        // The first payload byte picks the state, 1 for on and 0 for off, padded to four bytes.
        ClientMessage reply = exchange(kPortPower, {static_cast<std::uint8_t>(on), 0, 0, 0}, addressOf(name),
                                       kPortPowerResult);
        return reply.payload.size() == 4 ? static_cast<std::int32_t>(reply.payloadU32(0)) : -1000;
    }

    // Every message before the echo's answer has been handled by then.
    void roundTrip() {
        // Types 2 and 17 are kEcho and kEchoReply.
        ASSERT_TRUE(client.send(ClientMessage::of(2)));
        ASSERT_TRUE(client.receiveType(17, 60s));
    }

    std::map<std::uint32_t, std::string> nicknames() {
        std::map<std::uint32_t, std::string> names;
        ClientMessage request = ClientMessage::of(9);
        // This context marks the list's own device infos among broadcasts; the loop ends at the
        // echo reply, or when 60 s pass with nothing received.
        request.context = {1, 2, 3, 4, 5};
        EXPECT_TRUE(client.send(request));
        EXPECT_TRUE(client.send(ClientMessage::of(2)));
        while (auto m = client.receive(60s)) {
            if (m->type == 17) break;
            // Type 16 is kDeviceInfo; the nickname is read from offset 157 and keyed by the
            // address at offset 132.
            if (m->type == 16 && m->context == request.context) names[m->payloadU32(132)] = m->payloadText(157, 64);
        }
        return names;
    }

    void writeOut(const std::string& file, const std::string& text) {
        // The guest compares these files; the stream is checked after writing, so a failed open or
        // write fails the test.
        std::ofstream out(env("TAVLINK_VM_OUT") + "/" + file);
        out << text;
        ASSERT_TRUE(out.good()) << file;
    }

    ProtocolClient client;
};

TEST_F(GuestHubRequests, PortStatusBehindTheHubAndOnARootPort) {
    std::string lines;
    for (const char* name : {"1-3.1", "1-1"}) {
        auto [result, status] = portStatus(name);
        // The port behind the hub and the root port must both give result 4 and have status bits 0
        // and 1 set.
        EXPECT_EQ(result, 4) << name;
        EXPECT_EQ(status & 0x0003, 0x0003) << name << ": connected and enabled";
        char line[32];
        // Each line holds the name and the status as four hex digits, so status 0x0103 for 1-1
        // gives "1-1 0103".
        std::snprintf(line, sizeof(line), "%s %04x\n", name, status);
        lines += line;
    }
    writeOut("port-status.txt", lines);
}

// 1-3 has no power switching (wHubCharacteristics 0x000a); the hub on root
// port 4, made with port-power=on, switches each port (0x0009).
TEST_F(GuestHubRequests, HubDescriptorThroughAHubClassRequest) {
    std::string lines;
    for (const char* name : {"1-3", "1-4"}) {
        ClientMessage reply =
            exchange(kHubControl, {0xa0, 6, 0x00, 0x29, 0, 0, 15, 0}, addressOf(name), kHubControlResult);
        ASSERT_EQ(reply.payload.size(), 4u + 15u);
        const auto got = static_cast<std::int32_t>(reply.payloadU32(0));
        ASSERT_EQ(got, 10) << name;
        const Bytes descriptor(reply.payload.begin() + 4, reply.payload.begin() + 4 + got);
        EXPECT_EQ(hex(descriptor), std::string(name) == "1-3" ? "0a29080a0001000000ff" : "0a2908090001000000ff");
        lines += std::string(name) + " " + hex(descriptor) + "\n";
    }
    writeOut("hub-descriptor.txt", lines);
}

TEST_F(GuestHubRequests, PortPowerOffAndOnShowsInThePortStatus) {
    const std::string name = "1-4.1";  // the keyboard behind the switching hub on root port 4
    auto before = portStatus(name);
    ASSERT_EQ(before.first, 4);
    // Bits 0 and 8 set means connected and powered.
    EXPECT_EQ(before.second & 0x0101, 0x0101);
    ASSERT_EQ(power(name, false), 0);
    auto off = portStatus(name);
    EXPECT_EQ(off.first, 4);
    // With its power off, the port must report every status bit clear.
    EXPECT_EQ(off.second, 0x0000);
    ASSERT_EQ(power(name, true), 0);
    // Powered again, the kernel enumerates the device anew: it may be gone for a moment.
    std::pair<std::int32_t, std::uint16_t> on;
    // Polls up to 120 times with 500 ms sleeps, on top of each request's own wait, until the port
    // is connected and powered; the checks below use the last status read.
    for (int i = 0; i < 120; ++i) {
        on = portStatus(name);
        if (on.first == 4 && (on.second & 0x0101) == 0x0101) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(on.first, 4);
    EXPECT_EQ(on.second & 0x0101, 0x0101);
}

// Another client holds the keyboard behind the switching hub: this client's
// port power request for it and its CLEAR_FEATURE(PORT_POWER) to the hub are
// answered -19, and the holder still finds the port powered.
TEST_F(GuestHubRequests, APortHeldByAnotherClientStaysOn) {
    const std::uint32_t keyboard = addressOf("1-4.1");
    // A second connection holds the keyboard, so this fixture's client is the one refused.
    ProtocolClient holder;
    ASSERT_TRUE(connectToGuest(holder));
    ASSERT_TRUE(holder.hello());
    // Powered again by the test before, the keyboard may still be coming back.
    std::int32_t bound = 0;
    // Up to eight tries; each waits up to 20 s for a bind result and 1 s more before the next, and
    // the loop stops once the result is 1.
    for (int i = 0; i < 8 && bound != 1; ++i) {
        ClientMessage use = ClientMessage::of(kUseDevice);
        use.deviceAddress = keyboard;
        ASSERT_TRUE(holder.send(use));
        // No answer at all while the device is not listed yet.
        std::optional<ClientMessage> result = holder.receiveType(kBindResult, 20s);
        if (result) bound = static_cast<std::int32_t>(result->payloadU32(0));
        if (bound != 1) std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(bound, 1) << "the holder did not get the keyboard";

    EXPECT_EQ(power("1-4.1", false), -19);
    ClientMessage hubOff = exchange(kHubControl, {0x23, 1, 8, 0, 1, 0, 0, 0}, addressOf("1-4"), kHubControlResult);
    // The refusal comes as a bare four-byte result with no data.
    ASSERT_EQ(hubOff.payload.size(), 4u);
    EXPECT_EQ(static_cast<std::int32_t>(hubOff.payloadU32(0)), -19);

    ClientMessage status = ClientMessage::of(kPortStatus);
    status.deviceAddress = keyboard;
    // Asked by the holder, bits 0, 1 and 8 must all still be set.
    ASSERT_TRUE(holder.send(status));
    std::optional<ClientMessage> reply = holder.receiveType(kPortStatusResult, 60s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->payload.size(), 6u);
    EXPECT_EQ(static_cast<std::int32_t>(reply->payloadU32(0)), 4);
    EXPECT_EQ((reply->payload[4] | reply->payload[5] << 8) & 0x0103, 0x0103) << "powered, connected and enabled";

    ClientMessage stop = ClientMessage::of(kStopUsingDevice);
    stop.deviceAddress = keyboard;
    ASSERT_TRUE(holder.send(stop));
    // Type 7 is kDeviceUnbound, which confirms the holder let go of the keyboard.
    ASSERT_TRUE(holder.receiveType(7, 60s)) << "no device unbound message";
}

TEST_F(GuestHubRequests, ClaimPort) {
    ClientMessage claim = ClientMessage::of(kClaimPort);
    claim.deviceAddress = addressOf("1-3.1");
    ASSERT_TRUE(client.send(claim));
    // Claims have no reply type, so the echo round trip only shows that the daemon handled the
    // request before the echo.
    roundTrip();
}

TEST_F(GuestHubRequests, ReleasePort) {
    ClientMessage release = ClientMessage::of(kReleasePort);
    release.deviceAddress = addressOf("1-3.1");
    ASSERT_TRUE(client.send(release));
    // As with the claim, the round trip shows that the release was handled.
    roundTrip();
}

TEST_F(GuestHubRequests, NicknameShownInTheDeviceList) {
    Bytes payload(72, 0);
    // Layout: vendor 0x0627, then product 0x0001, both little-endian, address 11 at offset 4 and
    // the nickname from offset 8, in a zero-filled 72-byte buffer.
    payload[0] = 0x27, payload[1] = 0x06, payload[2] = 0x01, payload[4] = 11;  // 0627:0001 at 1-1
    const std::string name = "desk keyboard";
    std::copy(name.begin(), name.end(), payload.begin() + 8);
    ASSERT_TRUE(client.send(ClientMessage::of(kChangeNickname, payload)));
    std::optional<ClientMessage> info;
    // Device infos for other addresses are passed over until one for address 11 arrives; a
    // time-out ends the loop with info empty.
    while ((info = client.receiveType(16, 60s)) && info->payloadU32(132) != 11) {
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->payloadText(157, 64), name);
    auto names = nicknames();
    EXPECT_EQ(names[11], name);
    // operator[] gives an empty string for an address that is not listed, so this also holds when
    // address 12 is absent.
    EXPECT_EQ(names[12], "") << "the tablet shares the keyboard's ids, not its address";
}

TEST_F(GuestHubRequests, NicknameKeptAfterTheRestart) {
    // Expects the nickname that NicknameShownInTheDeviceList stored to still be listed.
    auto names = nicknames();
    EXPECT_EQ(names[11], "desk keyboard");
}

}  // namespace
