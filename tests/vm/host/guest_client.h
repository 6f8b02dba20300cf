#pragma once
// Host-side clients of the daemon in a QEMU guest, for the test programs that
// drive it through the forwarded port (TAVLINK_VM_PORT) and ask the case for
// guest steps in between: the program creates TAVLINK_VM_STEPS/NAME and goes
// on once NAME.done holds "ok" (vm_host_steps in vm.sh runs the case's
// step_NAME function for it).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"

namespace tavlink::vmtest {

using tavlink::test::ClientMessage;
using Ms = std::chrono::milliseconds;

inline constexpr std::uint8_t kEcho = 2;
inline constexpr std::uint8_t kDeviceUnbound = 7;
inline constexpr std::uint8_t kListDevices = 9;
inline constexpr std::uint8_t kControlTransfer = 13;
inline constexpr std::uint8_t kControlResult = 14;
inline constexpr std::uint8_t kKeepAlive = 15;
inline constexpr std::uint8_t kDeviceInfo = 16;
inline constexpr std::uint8_t kEchoReply = 17;
inline constexpr std::uint8_t kBulkTransfer = 18;
inline constexpr std::uint8_t kBulkResult = 19;
inline constexpr std::uint8_t kResetDevice = 22;
inline constexpr std::uint8_t kResetResult = 23;
inline constexpr std::uint8_t kUseDevice = 25;
inline constexpr std::uint8_t kStopUsingDevice = 35;
inline constexpr std::uint8_t kBindResult = 39;

inline constexpr std::uint8_t kStateGone = 0;
inline constexpr std::uint8_t kStateAvailable = 1;
inline constexpr std::uint8_t kStateBound = 3;

// Under emulation on a loaded machine a device reset or a re-probe takes many seconds.
inline constexpr Ms kWait = std::chrono::seconds(120);

std::string env(const char* name);
std::string firstLine(const std::string& path);

// The address the daemon gives a device: the digits of its sysfs name ("1-3.1" -> 131).
std::uint32_t addressOf(const std::string& sysfsName);

// Connects to the guest's daemon through the forwarded port (TAVLINK_VM_PORT);
// false when the port is not set or the connection fails.
bool connectToGuest(tavlink::test::ProtocolClient& client);

// Asks the case for guest step NAME and waits until it is done; false (and a
// test failure) when the step failed.
bool guestStep(const std::string& name);

bool isInfo(const ClientMessage& m, std::uint32_t address, std::uint8_t state);
std::int32_t resultOf(const ClientMessage& m);

// A client of the guest's daemon that remembers what it skipped while waiting.
// It sends keep-alives of its own, so the daemon's time-out never ends it
// while the test waits for the guest.
class GuestClient {
public:
    ~GuestClient() { close(); }

    bool open(const std::string& clientId, const std::string& host);
    bool send(std::uint8_t type, std::uint32_t address, std::vector<std::uint8_t> payload = {},
              std::array<std::uint32_t, 5> context = {});

    // The first message that matches, skipped ones first; the ones before it
    // (pings aside) are kept as skipped.
    std::optional<ClientMessage> await(const std::function<bool(const ClientMessage&)>& match, Ms timeout = kWait);
    std::optional<ClientMessage> awaitType(std::uint8_t type, Ms timeout = kWait);
    std::optional<ClientMessage> awaitInfo(std::uint32_t address, std::uint8_t state);

    // Everything the daemon sent before an echo reply: the echo passes the
    // connection's own queue, so what was sent to it before has arrived.
    std::vector<ClientMessage> drain();
    std::vector<ClientMessage> takeSkipped();

    // Address -> state of every device listed (the answers carry the
    // request's context; broadcasts in between stay skipped).
    std::map<std::uint32_t, std::uint8_t> list();

    // True once the daemon has ended the connection (end of stream) within the time-out.
    bool waitForClose(Ms timeout = kWait);

    const std::vector<std::uint8_t>& uuid() const { return uuid_; }
    void close();

private:
    tavlink::test::ProtocolClient client_;
    std::mutex sendLock_;  // the keep-alive thread sends too
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread keepAlive_;
    std::vector<std::uint8_t> uuid_;
    std::vector<ClientMessage> skipped_;
};

// Opens the holder ("alice" on "desk", the names useDevice checks) and a
// watcher ("bob" on "laptop"), and has the watcher list the devices into
// `listed`, so what it receives from then on is news.
bool openHolderAndWatcher(GuestClient& holder, GuestClient& watcher, std::map<std::uint32_t, std::uint8_t>& listed);

// A test that starts with that pair open.
class HolderAndWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openHolderAndWatcher(holder, watcher, listed)) << "hello"; }

    GuestClient holder, watcher;
    std::map<std::uint32_t, std::uint8_t> listed;
};

// holder ("alice" on "desk") uses the device: checks the bind result and what
// the watcher sees (state 3 with the holder's names, UUID and address).
void useDevice(GuestClient& holder, GuestClient& watcher, std::uint32_t address, const std::string& product);
// The holder gets type 7 with that reason, the watcher state 1 without a holder.
void expectReleased(GuestClient& holder, GuestClient& watcher, std::uint32_t address, std::uint32_t reason);

}  // namespace tavlink::vmtest
