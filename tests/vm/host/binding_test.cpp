// Runs on the host against the daemon in the QEMU guest (vm lane): clients
// take real devices, give them back and lose them, while the case checks the
// guest's kernel drivers in between (guest steps, see guest_client.h).
// TAVLINK_VM_SNAPSHOT is the guest's sysfs as the case copied it last.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/device_request_payloads.h"
#include "tests/vm/host/guest_client.h"

namespace {

using tavlink::test::bulkPayload;
using namespace tavlink::vmtest;
using namespace std::chrono_literals;

constexpr std::uint8_t kIgnoreDevice = 61;

constexpr std::uint32_t kKeyboard = 11;  // 1-1
constexpr std::uint32_t kTablet = 12;    // 1-2, the keyboard's ids with another serial
constexpr std::uint32_t kAudio = 15;     // 1-5 [46f4:0002]
constexpr std::uint32_t kStorage = 26;   // 2-6 [46f4:0001]
constexpr std::uint32_t kPlugged = 17;   // 1-7, plugged in by the hot-plug case

class GuestBinding : public HolderAndWatcherTest {};

TEST_F(GuestBinding, UseTheKeyboardAndTheDiskThenStopUsingThem) {
    ASSERT_EQ(listed[kKeyboard], kStateAvailable);

    useDevice(holder, watcher, kKeyboard, "QEMU USB Keyboard");
    useDevice(holder, watcher, kStorage, "QEMU USB HARDDRIVE");
    listed = holder.list();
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

TEST_F(GuestBinding, AnotherClientsUseIsDroppedAndItsStopUsingKicksTheHolder) {
    GuestClient other;
    ASSERT_TRUE(other.open("carol", "tower"));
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

TEST_F(GuestBinding, TheHoldersDisconnectReleasesTheDevice) {
    useDevice(holder, watcher, kStorage, "QEMU USB HARDDRIVE");
    ASSERT_TRUE(guestStep("bound"));

    holder.close();
    std::optional<ClientMessage> info = watcher.awaitInfo(kStorage, kStateAvailable);
    ASSERT_TRUE(info) << "no state-1 device info after the holder left";
    EXPECT_EQ(info->payloadText(226, 64), "");
    ASSERT_TRUE(guestStep("released"));
    EXPECT_EQ(watcher.list()[kStorage], kStateAvailable);
}

TEST_F(GuestBinding, TheDaemonsStopEndsTheHoldersConnection) {
    useDevice(holder, watcher, kStorage, "QEMU USB HARDDRIVE");
    ASSERT_TRUE(guestStep("stop"));
    EXPECT_FALSE(holder.awaitType(kBindResult, 60s)) << "the connection outlived the daemon";
}

TEST_F(GuestBinding, ARefusingAuthorizationCommandGivesUnauthorized) {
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

TEST_F(GuestBinding, IgnoredDevicesAreUnmanagedAndNoLongerListed) {
    const std::string serial = firstLine(env("TAVLINK_VM_SNAPSHOT") + "/1-1/serial");
    ASSERT_FALSE(serial.empty());
    ASSERT_NE(firstLine(env("TAVLINK_VM_SNAPSHOT") + "/1-2/serial"), serial);
    for (std::uint32_t address : {kKeyboard, kTablet, kAudio, kStorage}) ASSERT_TRUE(listed.count(address)) << address;

    // The audio device by its ids, then the keyboard by its serial (the tablet shares its ids).
    ASSERT_TRUE(holder.send(kIgnoreDevice, 0, {0xf4, 0x46, 0x02, 0x00}));
    ASSERT_TRUE(watcher.awaitInfo(kAudio, kStateGone));
    std::vector<std::uint8_t> bySerial(133, 0);
    bySerial[0] = 0x27;
    bySerial[1] = 0x06;
    bySerial[2] = 0x01;
    bySerial[4] = 1;
    std::copy(serial.begin(), serial.end(), bySerial.begin() + 5);
    ASSERT_TRUE(holder.send(kIgnoreDevice, 0, bySerial));
    ASSERT_TRUE(watcher.awaitInfo(kKeyboard, kStateGone));

    for (const ClientMessage& m : watcher.drain()) {
        EXPECT_FALSE(m.type == kDeviceInfo && m.payloadU32(132) != kAudio && m.payloadU32(132) != kKeyboard)
            << "device " << m.payloadU32(132) << " changed";
    }
    std::map<std::uint32_t, std::uint8_t> after = watcher.list();
    listed.erase(kAudio);
    listed.erase(kKeyboard);
    EXPECT_EQ(after, listed);
}

TEST_F(GuestBinding, APluggedDeviceIsAnnouncedAndItsRemovalWhileBoundSurpriseUnbindsIt) {
    ASSERT_FALSE(listed.count(kPlugged));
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
        EXPECT_NE(m.type, kBulkResult) << "answered before the removal: " << resultOf(m);
    }
    ASSERT_TRUE(guestStep("unplug"));

    // The kernel may end the URB itself (-ESHUTDOWN) before the daemon unmanages the device.
    std::optional<ClientMessage> answer = holder.awaitType(kBulkResult);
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
        EXPECT_NE(m.type, kBulkResult) << "answered twice";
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
TEST_F(GuestBinding, TheHandBackWaitsForAResetUnderWay) {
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
