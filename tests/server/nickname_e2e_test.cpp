// Nicknames against the real daemon over a fixture tree of a real kernel's
// USB view: set by a client, shown to every client, kept across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "tests/support/fixture_tree_daemon.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;

class NicknameE2e : public test::FixtureTreeDaemonTest {
protected:
    // Nickname per device address, from one list-devices answer.
    static std::map<std::uint32_t, std::string> listed(ProtocolClient& client) {
        std::map<std::uint32_t, std::string> names;
        for (const ClientMessage& m : test::listDevices(client, {1, 2, 3, 4, 5}))
            names[m.payloadU32(132)] = m.payloadText(157, 64);
        return names;
    }

    // What a client lists from a daemon started with that setting.
    std::map<std::uint32_t, std::string> listedAfterStart(const std::string& setting) {
        auto server = start({{"DeviceNicknames", setting}});
        EXPECT_TRUE(server->waitForLog("Tavrel USB Server is running")) << server->log();
        ProtocolClient client;
        if (!client.connect(server->port()) || !client.hello()) {
            ADD_FAILURE() << "no client";
            return {};
        }
        return listed(client);
    }

    // A change request: the serial form (200 bytes) when a serial is given.
    static ClientMessage change(std::uint16_t vendor, std::uint16_t product, std::uint32_t address,
                                const std::string& nickname, const std::string* serial = nullptr) {
        std::vector<std::uint8_t> payload(serial ? 200 : 72, 0);
        payload[0] = static_cast<std::uint8_t>(vendor), payload[1] = static_cast<std::uint8_t>(vendor >> 8);
        payload[2] = static_cast<std::uint8_t>(product), payload[3] = static_cast<std::uint8_t>(product >> 8);
        payload[4] = static_cast<std::uint8_t>(address), payload[5] = static_cast<std::uint8_t>(address >> 8);
        std::copy(nickname.begin(), nickname.end(), payload.begin() + 8);
        if (serial) std::copy(serial->begin(), serial->end(), payload.begin() + 72);
        return ClientMessage::of(42, payload);
    }
};

TEST_F(NicknameE2e, NicknameIsShownToEveryClientAndKeptAcrossARestart) {
    std::string saved;
    {
        auto server = start();
        ASSERT_TRUE(server->waitForLog("Tavrel USB Server is running")) << server->log();
        ProtocolClient requester, watcher;
        ASSERT_TRUE(requester.connect(server->port()) && requester.hello());
        ASSERT_TRUE(watcher.connect(server->port()) && watcher.hello());
        // The keyboard 1-1 and the tablet 1-2 share their ids; the address tells them apart.
        std::vector<std::uint8_t> payload(72, 0);
        payload[0] = 0x27, payload[1] = 0x06, payload[2] = 0x01, payload[4] = 11;
        const std::string name = "front keyboard";
        std::copy(name.begin(), name.end(), payload.begin() + 8);
        ASSERT_TRUE(requester.send(ClientMessage::of(42, payload)));
        std::optional<ClientMessage> info;
        while ((info = watcher.receiveType(16, ProtocolClient::Ms(30000))) && info->payloadU32(132) != 11) {
        }
        ASSERT_TRUE(info) << server->log();
        EXPECT_EQ(info->payloadText(157, 64), name);
        auto names = listed(requester);
        EXPECT_EQ(names[11], name);
        EXPECT_EQ(names[12], "");
        server->stop();
        saved = test::readFile(server->dir().file("config.ini"));
    }
    const std::string line = "DeviceNicknames=front keyboard,0627,0001,11";
    ASSERT_NE(("\n" + saved).find("\n" + line + "\n"), std::string::npos) << saved;
    auto names = listedAfterStart("front keyboard,0627,0001,11");
    EXPECT_EQ(names[11], "front keyboard");
    EXPECT_EQ(names[12], "");
}

// Nickname and serial are stored as one field: neither may end up as an
// environment reference there, set or not, or the next start would read the
// variable's value into the list or find it corrupt and delete every nickname.
TEST_F(NicknameE2e, NicknameAndSerialThatJoinIntoAReferenceAreRefusedAndEveryNicknameSurvives) {
    ::unsetenv("X");
    const std::string kept = "front keyboard,0627,0001,11";
    std::string saved;
    {
        auto server = start({{"DeviceNicknames", kept}});
        ASSERT_TRUE(server->waitForLog("Tavrel USB Server is running")) << server->log();
        ProtocolClient client;
        ASSERT_TRUE(client.connect(server->port()) && client.hello());
        const std::pair<std::string, std::string> joined[] = {{"Cam$", "{X}"}, {"$", "{X}"}, {"a$", "{HOME}b"}};
        for (const auto& [nickname, serial] : joined) ASSERT_TRUE(client.send(change(0x0627, 1, 12, nickname, &serial)));
        // Requests of one connection are handled in order: once this one is
        // announced, the ones before it have been decided.
        ASSERT_TRUE(client.send(change(0x0627, 1, 12, "tablet")));
        std::optional<ClientMessage> info;
        while ((info = client.receiveType(16, ProtocolClient::Ms(30000))) && info->payloadText(157, 64) != "tablet") {
        }
        ASSERT_TRUE(info) << server->log();
        EXPECT_EQ(server->stop().status, 0);
        saved = test::readFile(server->dir().file("config.ini"));
    }
    const std::string line = "DeviceNicknames=" + kept + ",tablet,0627,0001,12";
    ASSERT_NE(("\n" + saved).find("\n" + line + "\n"), std::string::npos) << saved;
    auto names = listedAfterStart(kept + ",tablet,0627,0001,12");
    EXPECT_EQ(names[11], "front keyboard");
    EXPECT_EQ(names[12], "tablet");
}

// The stop waits for a change whose hook is still deciding and saves it; a
// hook that does not end holds the stop only for a bounded time, and its
// change is not made.
TEST_F(NicknameE2e, ShutdownSavesAChangeUnderWayAndWaitsForAHungHookOnlySoLong) {
    const std::string release = dir_.file("release");
    const std::string hook = "touch " + dir_.file("started-") + "$NEW_NICKNAME$; if [ $NEW_NICKNAME$ = hung ]; then "
                             "i=0; while [ ! -e " + release + " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
                             "else sleep 2; fi; exit 0";
    auto server = start({{"onChangeNickname", hook}});
    ASSERT_TRUE(server->waitForLog("Tavrel USB Server is running")) << server->log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server->port()) && client.hello());
    ASSERT_TRUE(client.send(change(0x0627, 1, 11, "slow")));
    ASSERT_TRUE(client.send(change(0x0627, 1, 12, "hung")));
    for (const char* name : {"started-slow", "started-hung"}) {
        for (int i = 0; i < 3000 && ::access(dir_.file(name).c_str(), F_OK) != 0; ++i) ::usleep(10000);
        ASSERT_EQ(::access(dir_.file(name).c_str(), F_OK), 0) << name << "\n" << server->log();
    }
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(server->stop().status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(15));
    test::writeFile(release, "");
    const std::string saved = test::readFile(server->dir().file("config.ini"));
    EXPECT_NE(("\n" + saved).find("\nDeviceNicknames=slow,0627,0001,11\n"), std::string::npos) << saved;
    EXPECT_TRUE(server->waitForLog("Shutting down with 1 nickname changes whose hook has not ended")) << server->log();
}

// onChangeNickname decides whether a change goes ahead: no custom event may
// empty it, remove it or shadow it for one device.
TEST_F(NicknameE2e, CustomEventsCannotTouchTheDecidingHook) {
    auto server = start({{"onChangeNickname", "exit 1"}});
    ASSERT_TRUE(server->waitForLog("Tavrel USB Server is running")) << server->log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server->port()) && client.hello());
    const std::string events[] = {"onChangeNickname=", "onChangeNickname=REMOVE", "onChangeNickname.1234.5678=",
                                  "onChangeNickname.0627.0001=", "onchangenickname.0627="};
    for (const std::string& event : events) {
        std::vector<std::uint8_t> payload(event.begin(), event.end());
        payload.push_back(0);
        ASSERT_TRUE(client.send(ClientMessage::of(47, payload)));
        EXPECT_TRUE(server->waitForLog("Not setting custom event \"" + event +
                                       "\". Please edit config.ini directly instead"))
            << server->log();
    }
    ASSERT_TRUE(client.send(change(0x0627, 1, 11, "allowed anyway")));
    ASSERT_TRUE(client.send(ClientMessage::of(2)));
    ASSERT_TRUE(client.receiveType(17)) << server->log();
    // The stop waits for the change's hook to end.
    EXPECT_EQ(server->stop().status, 0);
    const std::string saved = test::readFile(server->dir().file("config.ini"));
    EXPECT_NE(("\n" + saved).find("\nonChangeNickname=exit 1\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("onChangeNickname."), std::string::npos) << saved;
    EXPECT_EQ(saved.find("onchangenickname"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("allowed anyway"), std::string::npos) << saved;
}

}  // namespace
}  // namespace tavlink
