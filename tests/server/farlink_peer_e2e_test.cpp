// A client reaching the real daemon over a punched Farlink path: the daemon
// registers with a rendezvous simulator, the test plays the introduced peer,
// and the client protocol then runs over ENet, or inside TLS over ENet when
// SSLCert is set. All inside a network
// namespace of the test's own whose lo also carries 127.0.0.2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/enet_test_peer.h"
#include "tests/support/enet_tls_client.h"
#include "tests/support/farlink_meeting.h"
#include "tests/support/network_namespace.h"
#include "tests/support/protocol_client.h"
#include "tests/support/rendezvous_simulator.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

const TestCertificates& certificates() {
    static TestCertificates made;
    return made;
}

// How the test's peer meets the daemon, and what runs over the link.
struct PeerCase {
    FirstMove move;
    bool tls = false;
    std::string clientCertificate;  // TLS only; "" for none
    const char* useClientCerts = "0";
};

class FarlinkPeerE2eBase {
protected:
    bool setUp(const PeerCase& c) {
        if (geteuid() != 0 || !network_.valid()) return false;
        EXPECT_EQ(network_.shell("ip link set lo up && ip addr add 127.0.0.2/8 dev lo"), 0);
        network_.run([&] {
            simulator_ = std::make_unique<RendezvousSimulator>();
            Settings settings{{"UseAVAHI", "0"}, {"Farlink", "1"}, {"FarlinkHostname", "127.0.0.1"},
                              {"FarlinkPort", std::to_string(simulator_->port())}};
            if (c.tls) {
                settings.push_back({"SSLCert", certificates().serverPem()});
                settings.push_back({"SSLCAFile", certificates().caCert()});
                settings.push_back({"SSLUseClientCerts", c.useClientCerts});
                settings.push_back({"RemoteAdmin", "1"});
                settings.push_back({"RemoteAdminPassword", "far"});
                settings.push_back({"RemoteAdminCertificates", certificates().fingerprint("client")});
            }
            // Forked from a thread inside the namespace, the daemon lives there too.
            server_ = std::make_unique<TestServer>(settings, TestServer::fixedHardwareId());
            peer_ = std::make_unique<EnetTestPeer>();
        });
        return true;
    }

    NetworkNamespace network_;
    std::unique_ptr<RendezvousSimulator> simulator_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<EnetTestPeer> peer_;
};

class FarlinkPeerE2e : public FarlinkPeerE2eBase, public ::testing::TestWithParam<FirstMove> {
protected:
    void SetUp() override {
        if (!setUp({GetParam()})) GTEST_SKIP() << "needs root for the namespaces";
        ASSERT_TRUE(server_->started()) << server_->log();
        ASSERT_TRUE(peer_->valid());
    }
};

TEST_P(FarlinkPeerE2e, HelloAndMessagesOverThePunchedPath) {
    ASSERT_TRUE(meetThroughSimulator(*simulator_, *peer_, GetParam())) << server_->log();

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

// With SSLCert set the daemon takes the TLS server role in either ENet role.
class FarlinkSslPeerE2e : public FarlinkPeerE2eBase, public ::testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificates().ok());
        if (!setUp(GetParam())) GTEST_SKIP() << "needs root for the namespaces";
        ASSERT_TRUE(server_->started()) << server_->log();
        ASSERT_TRUE(peer_->valid());
    }
};

TEST_P(FarlinkSslPeerE2e, HelloInsideTls) {
    const PeerCase& c = GetParam();
    ASSERT_TRUE(meetThroughSimulator(*simulator_, *peer_, c.move)) << server_->log();
    EnetTlsClient tls(*peer_);
    const bool shaken = c.clientCertificate.empty()
                            ? tls.handshake()
                            : tls.handshake(certificates().cert(c.clientCertificate), certificates().key(c.clientCertificate));
    ASSERT_TRUE(shaken) << tls.error() << server_->log();

    ProtocolClient client;
    client.adopt(tls.bridge());
    auto info = client.hello("farlink-client", "far", {6, 0, 0});
    ASSERT_TRUE(info && info->payload.size() > 187) << server_->log();
    // Remote administration only for a peer whose listed certificate verified.
    EXPECT_EQ(info->payload[187], c.clientCertificate.empty() ? 0 : 1);
    EXPECT_TRUE(server_->waitForLog(c.clientCertificate.empty() ? "(Farlink SSL with no Client Certificate)"
                                                                : "(Farlink SSL with Client Certificate:"))
        << server_->log();
    for (std::size_t size : {308u, 200000u}) {
        ASSERT_TRUE(client.send(ClientMessage::of(2, std::vector<std::uint8_t>(size, 0x5a)))) << size;
        ASSERT_TRUE(client.receiveType(17)) << size << server_->log();
    }
    EXPECT_TRUE(simulator_->waitForRegistration(1)) << server_->log();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited && exit.status == 0) << server_->log();
}

INSTANTIATE_TEST_SUITE_P(
    WithAndWithoutCertificate, FarlinkSslPeerE2e,
    ::testing::Values(PeerCase{FirstMove::PeerRequests, true, "client", "1"},
                      PeerCase{FirstMove::PeerAnswers, true, "", "0"}),
    [](const ::testing::TestParamInfo<PeerCase>& info) {
        return std::string(info.param.move == FirstMove::PeerRequests ? "ClientMode" : "ServerMode") +
               (info.param.clientCertificate.empty() ? "NoCertificate" : "RequiredCertificate");
    });

}  // namespace
}  // namespace tavlink::test
