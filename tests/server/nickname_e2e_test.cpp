// Nicknames against the real daemon over a fixture tree of a real kernel's
// USB view: set by a client, shown to every client, kept across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/usb_fixture_tree.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;

class NicknameE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        nodes_ = dir_.path() + "/nodes";
        tree_->writeDaemonNodes(nodes_);
    }

    std::unique_ptr<test::TestServer> start(test::Settings settings = {}) {
        test::DaemonSpec spec;
        spec.bindMounts.emplace_back(tree_->sysDir(), "/sys");
        spec.args = {"-d", nodes_};
        spec.workDir = dir_.path();
        auto server = std::make_unique<test::TestServer>(std::move(settings), std::move(spec));
        EXPECT_TRUE(server->started()) << server->log();
        return server;
    }

    // Nickname per device address, from one list-devices answer.
    static std::map<std::uint32_t, std::string> listed(ProtocolClient& client) {
        std::map<std::uint32_t, std::string> names;
        ClientMessage request = ClientMessage::of(9);
        request.context = {1, 2, 3, 4, 5};
        EXPECT_TRUE(client.send(request));
        EXPECT_TRUE(client.send(ClientMessage::of(2)));
        while (auto m = client.receive()) {
            if (m->type == 17) break;
            if (m->type == 16 && m->context == request.context) names[m->payloadU32(132)] = m->payloadText(157, 64);
        }
        return names;
    }

    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
    std::string nodes_;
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
