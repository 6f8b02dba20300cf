// Runs on the host against the daemon in the QEMU guest (vm lane): what
// clients make the daemon change on the host before it is killed (a held
// keyboard unconfigured, a hub port powered off, auto-probing switched off).
// The cases check the guest and kill and restart the daemon.
#include <gtest/gtest.h>

#include "tests/support/device_request_payloads.h"
#include "tests/vm/host/guest_client.h"

namespace {

using namespace tavlink::vmtest;
using tavlink::test::controlPayload;

class GuestHostChanges : public HolderAndWatcherTest {};

TEST_F(GuestHostChanges, AHeldKeyboardUnconfiguredByItsClientOutlivesACrash) {
    const std::uint32_t keyboard = addressOf("1-1");
    useDevice(holder, watcher, keyboard, "QEMU USB Keyboard");
    // SET_CONFIGURATION 0
    ASSERT_TRUE(holder.send(kControlTransfer, keyboard, controlPayload(0, 0, {0x00, 9, 0, 0, 0, 0, 0, 0})));
    ASSERT_TRUE(holder.awaitType(kControlResult)) << "no control result";
    ASSERT_TRUE(guestStep("unconfigured"));
    ASSERT_TRUE(guestStep("crash"));
}

constexpr std::uint8_t kPortPower = 48, kPortPowerResult = 49, kAutoprobeOff = 87;

class GuestClientChanges : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(connectToGuest(client));
        ASSERT_TRUE(client.hello());
    }
    // Every request before the echo's answer has been handled by then.
    void roundTrip() {
        ASSERT_TRUE(client.send(ClientMessage::of(kEcho)));
        ASSERT_TRUE(client.receiveType(kEchoReply, kWait));
    }

    tavlink::test::ProtocolClient client;
};

// The keyboard behind the switching hub on root port 4: its port off, as a client asks.
TEST_F(GuestClientChanges, PowersTheKeyboardsHubPortOff) {
    ClientMessage off = ClientMessage::of(kPortPower, {0, 0, 0, 0});
    off.deviceAddress = addressOf("1-4.1");
    ASSERT_TRUE(client.send(off));
    auto reply = client.receiveType(kPortPowerResult, kWait);
    ASSERT_TRUE(reply) << "no port power result";
    ASSERT_EQ(reply->payload.size(), 4u);
    EXPECT_EQ(static_cast<std::int32_t>(reply->payloadU32(0)), 0);
}

TEST_F(GuestClientChanges, SwitchesAutoprobingOff) {
    ASSERT_TRUE(client.send(ClientMessage::of(kAutoprobeOff)));
    roundTrip();
}

}  // namespace
