// A client reaching the real daemon over a punched Farlink path: the daemon
// registers with a rendezvous simulator, the test plays the introduced peer,
// and the client protocol then runs over ENet. All inside a network
// namespace of the test's own whose lo also carries 127.0.0.2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/enet_test_peer.h"
#include "tests/support/network_namespace.h"
#include "tests/support/protocol_client.h"
#include "tests/support/rendezvous_simulator.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

enum class FirstMove { PeerRequests, PeerAnswers };

class FarlinkPeerE2e : public ::testing::TestWithParam<FirstMove> {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !network_.valid()) GTEST_SKIP() << "needs root for the namespaces";
        ASSERT_EQ(network_.shell("ip link set lo up && ip addr add 127.0.0.2/8 dev lo"), 0);
        network_.run([&] {
            simulator_ = std::make_unique<RendezvousSimulator>();
            // Forked from a thread inside the namespace, the daemon lives there too.
            server_ = std::make_unique<TestServer>(
                Settings{{"UseAVAHI", "0"}, {"Farlink", "1"}, {"FarlinkHostname", "127.0.0.1"},
                         {"FarlinkPort", std::to_string(simulator_->port())}},
                TestServer::fixedHardwareId());
            peer_ = std::make_unique<EnetTestPeer>();
        });
        ASSERT_TRUE(server_->started()) << server_->log();
        ASSERT_TRUE(peer_->valid());
    }

    NetworkNamespace network_;
    std::unique_ptr<RendezvousSimulator> simulator_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<EnetTestPeer> peer_;
};

TEST_P(FarlinkPeerE2e, HelloAndMessagesOverThePunchedPath) {
    auto reg = simulator_->waitForRegistration(0);
    ASSERT_TRUE(reg) << server_->log();
    SimulatedPeer punch(peer_->dupSocket());
    const auto endpoint = ipv4Address("127.0.0.1", peer_->port());
    simulator_->introduce(*reg, punch.key(), endpoint, endpoint);
    auto request = punch.receive();
    ASSERT_TRUE(request) << server_->log();
    ASSERT_TRUE(punch.receive());  // the one for the other endpoint
    const sockaddr_in server = request->source;
    const FarlinkIdBytes peerId{0x42};

    if (GetParam() == FirstMove::PeerRequests) {
        ASSERT_TRUE(punch.send(buildPunchRequest(7, peerId, punch.key(), "peer"), reg->key, server));
        auto answer = punch.receive();
        ASSERT_TRUE(answer && answer->datagram[0] == kPunchAnswer);
        ASSERT_TRUE(punch.send(buildPunchConfirm(7), reg->key, server));
        ASSERT_TRUE(peer_->connect(server)) << server_->log();  // the daemon waits in Client Mode
    } else {
        ASSERT_TRUE(punch.send(buildPunchAnswer(7, peerId, &request->datagram[53], punch.key()), reg->key, server));
        auto confirm = punch.receive();
        ASSERT_TRUE(confirm && confirm->datagram[0] == kPunchConfirm);
        ASSERT_TRUE(peer_->waitForConnect()) << server_->log();  // the daemon connects in Server Mode
    }

    ProtocolClient client;
    client.adopt(peer_->bridgeFrames());
    auto info = client.hello("farlink-client", "far", {6, 0, 0});
    ASSERT_TRUE(info) << server_->log();
    EXPECT_TRUE(server_->waitForLog("(Farlink)")) << server_->log();
    // Each frame is one message, also when ENet splits it into fragments.
    for (std::size_t size : {0u, 308u, 900u, 5000u, 200000u}) {
        ASSERT_TRUE(client.send(ClientMessage::of(2, std::vector<std::uint8_t>(size, 0x5a)))) << size;
        auto reply = client.receiveType(17);
        ASSERT_TRUE(reply) << size << server_->log();
    }
    // The client is registered again, ready for the next peer.
    EXPECT_TRUE(simulator_->waitForRegistration(1)) << server_->log();

    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited && exit.status == 0) << server_->log();
}

INSTANTIATE_TEST_SUITE_P(BothRoles, FarlinkPeerE2e, ::testing::Values(FirstMove::PeerRequests, FirstMove::PeerAnswers));

}  // namespace
}  // namespace tavlink::test
