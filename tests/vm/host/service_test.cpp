// Runs on the host against the daemon the guest's service manager started
// (service lane): a client uses the keyboard and the disk through the unit's
// protections while the service manager stops the daemon, or while the daemon
// crashes and the unit restarts it; the case checks the guest's kernel drivers
// and the unit in guest steps (see guest_client.h).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/device_request_payloads.h"
#include "tests/vm/host/guest_client.h"

namespace {

using tavlink::test::controlPayload;
using namespace tavlink::vmtest;
using namespace std::chrono_literals;

constexpr std::uint32_t kKeyboard = 11;  // 1-1 [0627:0001]
constexpr std::uint32_t kStorage = 26;   // 2-6 [46f4:0001]

class ServiceUnit : public HolderAndWatcherTest {};

// GET_DESCRIPTOR(DEVICE) on the held keyboard: the reply echoes the setup,
// then status, length and the 18 bytes of the keyboard's device descriptor.
void readTheKeyboardsDeviceDescriptor(GuestClient& holder) {
    const std::vector<std::uint8_t> setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
    const std::array<std::uint32_t, 5> context = {13, 1, 2, 3, 4};
    ASSERT_TRUE(holder.send(kControlTransfer, kKeyboard, controlPayload(0, 0, setup), context));
    std::optional<ClientMessage> reply = holder.awaitType(kControlResult);
    ASSERT_TRUE(reply) << "no control transfer result";
    EXPECT_EQ(reply->context, context);
    ASSERT_EQ(reply->payload.size(), 16u + 18u);
    EXPECT_EQ(std::vector<std::uint8_t>(reply->payload.begin(), reply->payload.begin() + 8), setup);
    EXPECT_EQ(static_cast<std::int32_t>(reply->payloadU32(8)), 0) << "status";
    EXPECT_EQ(reply->payloadU32(12), 18u) << "length";
    const std::vector<std::uint8_t> descriptor(reply->payload.begin() + 16, reply->payload.end());
    EXPECT_EQ(descriptor[0], 18) << "bLength";
    EXPECT_EQ(descriptor[1], 1) << "bDescriptorType";
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, 0x0627) << "idVendor";
    EXPECT_EQ(descriptor[10] | descriptor[11] << 8, 0x0001) << "idProduct";
}

TEST_F(ServiceUnit, UseTheKeyboardWithAControlTransferThenStopUsingIt) {
    ASSERT_EQ(listed[kKeyboard], kStateAvailable);
    ASSERT_EQ(listed[kStorage], kStateAvailable);

    useDevice(holder, watcher, kKeyboard, "QEMU USB Keyboard");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(guestStep("bound"));
    readTheKeyboardsDeviceDescriptor(holder);

    ASSERT_TRUE(holder.send(kStopUsingDevice, kKeyboard));
    expectReleased(holder, watcher, kKeyboard, 1);
    ASSERT_TRUE(guestStep("released"));
    EXPECT_EQ(watcher.list()[kKeyboard], kStateAvailable);
}

// The daemon dies by SIGSEGV while the keyboard is held: the connection ends
// with it, the unit starts it again, and the keyboard is back with its kernel
// driver and can be used once more.
TEST_F(ServiceUnit, ACrashWhileTheKeyboardIsHeldRestartsTheDaemonAndTheKeyboardComesBack) {
    useDevice(holder, watcher, kKeyboard, "QEMU USB Keyboard");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(guestStep("crash"));
    EXPECT_TRUE(holder.waitForClose()) << "the holder's connection outlived the daemon";
    holder.close();
    watcher.close();

    GuestClient again, againWatcher;
    std::map<std::uint32_t, std::uint8_t> relisted;
    ASSERT_TRUE(openHolderAndWatcher(again, againWatcher, relisted)) << "no hello from the restarted daemon";
    ASSERT_EQ(relisted[kKeyboard], kStateAvailable);
    useDevice(again, againWatcher, kKeyboard, "QEMU USB Keyboard");
    if (HasFatalFailure()) return;
    readTheKeyboardsDeviceDescriptor(again);
    ASSERT_TRUE(again.send(kStopUsingDevice, kKeyboard));
    expectReleased(again, againWatcher, kKeyboard, 1);
    ASSERT_TRUE(guestStep("released"));
}

// `systemctl stop` while the keyboard and the disk are held: the connection
// ends, and the case checks that both went back to their drivers.
TEST_F(ServiceUnit, TheServiceStopsWhileTheKeyboardAndTheDiskAreHeld) {
    useDevice(holder, watcher, kKeyboard, "QEMU USB Keyboard");
    useDevice(holder, watcher, kStorage, "QEMU USB HARDDRIVE");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(guestStep("stop"));
    EXPECT_TRUE(holder.waitForClose()) << "the holder's connection outlived the daemon";
}

}  // namespace
