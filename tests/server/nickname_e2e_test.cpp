// Nicknames against the real daemon over a fixture tree of a real kernel's
// USB view: set by a client, shown to every client, kept across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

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

    auto again = start({{"DeviceNicknames", "front keyboard,0627,0001,11"}});
    ASSERT_TRUE(again->waitForLog("Tavrel USB Server is running")) << again->log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(again->port()) && client.hello());
    auto names = listed(client);
    EXPECT_EQ(names[11], "front keyboard");
    EXPECT_EQ(names[12], "");
}

}  // namespace
}  // namespace tavlink
