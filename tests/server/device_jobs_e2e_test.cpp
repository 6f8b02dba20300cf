// The real daemon over loopback with a fixture sysfs tree in a private mount
// namespace: use-device answered by the authorisation command, and ignoring a
// device. The device nodes are regular files, so a capture cannot succeed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/fixture_tree_daemon.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;

// All three share the ids 0627:0001, so one ignore by vendor and product covers all of them; the
// second test expects exactly these three to go.
constexpr std::uint32_t kKeyboard = 11;       // 1-1 [0627:0001]
constexpr std::uint32_t kTablet = 12;          // 1-2, the same ids
constexpr std::uint32_t kOtherKeyboard = 132;  // 1-3.2, the same ids

class DeviceJobsE2e : public test::FixtureTreeDaemonTest {
protected:
    // Once the tree's eight devices are listed.
    std::unique_ptr<test::TestServer> start(test::Settings settings) {
        // Waits until the log holds "Found " eight times, once per fixture device, so each test
        // starts with the full list; the daemon log is printed on failure.
        auto server = FixtureTreeDaemonTest::start(std::move(settings));
        EXPECT_TRUE(server->waitForCount("Found ", 8)) << server->log();
        return server;
    }

    static ClientMessage request(std::uint8_t type, std::uint32_t address, std::vector<std::uint8_t> payload = {}) {
        ClientMessage m = ClientMessage::of(type, std::move(payload));
        m.deviceAddress = address;
        return m;
    }

    // Addresses a list-devices request reports (an echo after it marks the end).
    static std::vector<std::uint32_t> listed(ProtocolClient& client) {
        std::vector<std::uint32_t> out;
        // Context {9,9,9,9,9} is passed to the list request. The addresses are sorted, so
        // comparisons do not depend on arrival order.
        for (const ClientMessage& m : test::listDevices(client, {9, 9, 9, 9, 9})) out.push_back(m.payloadU32(132));
        std::sort(out.begin(), out.end());
        return out;
    }

};

// The authorization command writes $PASSWORD$ and $CLIENT_ID$ to seen and exits with the code read
// from the code file. That file is rewritten for each case, so one daemon serves every case.
TEST_F(DeviceJobsE2e, UseDeviceIsAnsweredByTheAuthorizationCommand) {
    struct Case {
        const char* exitCode;
        std::int32_t result;
        const char* logEnd;
    };
    const Case cases[] = {
        {"0", -4, "BIND_UNAUTHORIZED"},
        {"2", -7, "BIND_PASSWORD_REQUIRED"},
        {"3", -8, "BIND UNKNOWN ERROR"},
        {"7", -1, "BIND_ERROR"},
        {"1", -1, "BIND_ERROR"},  // allowed, but a regular file cannot be captured
    };
    const std::string code = dir_.file("code");
    const std::string seen = dir_.file("seen");
    auto server = start({{"ClientAuthorization", "printf '%s\\n' $PASSWORD$ $CLIENT_ID$ > " + seen +
                                                     "; exit $(cat " + code + ")"}});
    ASSERT_TRUE(server->started());
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(client.hello("alice", "desk"));
    for (const Case& c : cases) {
        test::writeFile(code, c.exitCode);
        // 37 characters: the first 32 come back as the secret and the remaining "carol" as the
        // client id, as read from seen below.
        std::string password = "0123456789abcdef0123456789abcdefcarol";
        // A fresh password goes with each attempt, and the test waits for the reply that it was
        // stored before sending the use-device request, so the command sees it.
        ASSERT_TRUE(client.send(request(66, kKeyboard, {password.begin(), password.end()})));
        auto stored = client.receiveType(67);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->deviceAddress, kKeyboard);
        ASSERT_TRUE(client.send(request(25, kKeyboard)));
        // Only for exit code 1 is the bind allowed. The capture of a regular file then fails, and
        // a user text message comes before the bind result.
        if (std::string(c.exitCode) == "1") {
            auto text = client.receiveType(24);
            ASSERT_TRUE(text);
            EXPECT_NE(text->payloadText(0, text->payload.size()).find("trying to use this device."), std::string::npos);
        }
        auto result = client.receiveType(39);
        ASSERT_TRUE(result) << c.exitCode;
        EXPECT_EQ(result->deviceAddress, kKeyboard);
        EXPECT_EQ(static_cast<std::int32_t>(result->payloadU32(0)), c.result) << c.exitCode;
        // The bind result carries the device's product name as text at offset 65558.
        EXPECT_EQ(result->payloadText(65558, 122), "QEMU USB Keyboard");
        std::ifstream in(seen);
        std::string secret, clientId;
        std::getline(in, secret);
        std::getline(in, clientId);
        EXPECT_EQ(secret, "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(clientId, "carol");
        EXPECT_TRUE(server->waitForLog("Error binding device 11 [0627:0001] to connection 1, " +
                                       std::string(c.logEnd) + "\n"))
            << server->log();
    }
    // Exit code 7 also produces its own log line naming the unknown return value.
    EXPECT_TRUE(server->waitForLog("Unknown return value 7 from clientAuthorization\n"));
    // Nobody holds the device: stopping to use it changes nothing.
    ASSERT_TRUE(client.send(request(35, kKeyboard)));
    // The stop-using request on an unbound device leaves all eight devices listed.
    EXPECT_EQ(listed(client).size(), 8u);
    test::ExitInfo exit = server->stop();
    EXPECT_EQ(exit.status, 0) << server->process().stderrText();
    // No case, including the allowed one, ended with a bound device.
    EXPECT_EQ(server->countInLog("BOUND to connection"), 0u);
}

// Both clients say hello as 6.0.0. The watcher sees the list, the effect of the ignore, and the
// new list.
TEST_F(DeviceJobsE2e, IgnoredDevicesAreWrittenToTheConfigurationAndUnmanaged) {
    auto server = start({{"onDeviceUnplug", "echo unplugged >> " + dir_.file("unplugs")}});
    ASSERT_TRUE(server->started());
    ProtocolClient client, watcher;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(watcher.connect(server->port()));
    ASSERT_TRUE(client.hello("alice", "desk", {6, 0, 0}));
    ASSERT_TRUE(watcher.hello("bob", "desk", {6, 0, 0}));
    ASSERT_EQ(listed(watcher).size(), 8u);

    // The payload holds vendor 0x0627 and product 0x0001, each little-endian, with no serial.
    ASSERT_TRUE(client.send(request(61, 0, {0x27, 0x06, 0x01, 0x00})));
    std::vector<std::uint32_t> gone;
    // Exactly three device infos with state 0 must arrive, one for each device matching 0627:0001;
    // then the five other devices remain listed.
    while (gone.size() < 3) {
        auto info = watcher.receiveType(16);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->payload[136], 0);
        gone.push_back(info->payloadU32(132));
    }
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::uint32_t>{kKeyboard, kTablet, kOtherKeyboard}));
    EXPECT_EQ(listed(watcher), (std::vector<std::uint32_t>{13, 15, 26, 31, 131}));
    EXPECT_TRUE(server->waitForLog("Unmanaging device 11 [0627:0001]\n"));

    // A serial that would split the list is refused.
    std::vector<std::uint8_t> payload(133);
    payload[0] = 0x34;
    payload[1] = 0x12;
    payload[2] = 0x78;
    payload[3] = 0x56;
    payload[4] = 1;
    std::memcpy(payload.data() + 5, "a,b", 3);
    ASSERT_TRUE(client.send(request(61, 0, payload)));

    // The config is read only after the daemon has exited, so all of its writes are in the file.
    test::ExitInfo exit = server->stop();
    EXPECT_EQ(exit.status, 0) << server->process().stderrText();
    std::ifstream config(server->dir().file("config.ini"));
    std::string text((std::istreambuf_iterator<char>(config)), {});
    EXPECT_NE(text.find("IgnoredDevices=424/ec00,424/7800,627/1\n"), std::string::npos) << text;
    // No trace of the refused vendor id reached the file.
    EXPECT_EQ(text.find("1234"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("unplugs"))) << "ignoring runs no unplug hook";
}

}  // namespace
}  // namespace tavlink
