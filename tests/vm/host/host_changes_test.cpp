// Runs on the host against the daemon in the QEMU guest (vm lane): the
// keyboard held and unconfigured by a client when the daemon is killed. The
// case's steps check the guest and kill and restart the daemon.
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

}  // namespace
