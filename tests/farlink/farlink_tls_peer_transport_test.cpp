/*
 * Tests FarlinkTlsPeerTransport, a server-side TLS transport over a FarlinkPeerLink, against an
 * EnetTlsClient on the connecting peer's side. The fixture builds one shared TLS configuration
 * from test certificates. Each test loads the SSLUseClientCerts setting, links a peer, and runs
 * the server handshake on a second thread while the client handshakes; some tests then exchange
 * data. The cases cover which client certificates each setting admits, that each TLS record must
 * arrive in its own packet, that TLS 1.1 is refused, and that a silent peer or the stop flag ends
 * a waiting handshake.
 */
#include "farlink/farlink_tls_peer_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "runtime/config_store.h"
#include "tests/support/enet_test_peer.h"
#include "tests/support/enet_tls_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
using test::EnetTestPeer;
using test::EnetTlsClient;

// The certificates are made once, on first use, and shared by every test in this file.
const test::TestCertificates& certificates() {
    static test::TestCertificates made;
    return made;
}

// Byte i is (i*7 + 3) mod 256 whatever the size, so the bytes begin 3, 10, 17.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// The server's side of a loopback ENet pair in Client Mode, the peer
// connecting, with TLS over it inside the Farlink TLS configuration.
class FarlinkTlsPeerTransportTest : public ::testing::Test {
protected:
    // The configuration gets the server PEM and the CA certificate but no CRL, and setup must
    // return 1.
    void SetUp() override {
        ASSERT_TRUE(certificates().ok());
        config_ = std::make_shared<FarlinkTlsConfig>();
        ASSERT_EQ(config_->farlinkSslServiceSetup({certificates().serverPem(), certificates().caCert(), std::nullopt}), 1);
    }

    // Writes the given SSLUseClientCerts line, or an empty line, as the whole config and loads it.
    void clientCertsSetting(const std::string& line) {
        test::writeFile(dir_.file("config.ini"), line + "\n");
        ASSERT_EQ(configStore().loadConfig(dir_.file("config.ini").c_str(), false), 1);
    }

    std::unique_ptr<FarlinkTlsPeerTransport> connectPeer(EnetTestPeer& peer) {
        // Starts the link on a second thread, then wraps it with the shared configuration and the
        // fixture's stop flag; any failure yields nullptr.
        if (!peer.valid()) return nullptr;
        PunchedPath path = test::punchedLoopbackPath(peer.port(), FarlinkRole::ClientMode);
        const sockaddr_in server = reinterpret_cast<const sockaddr_in&>(path.localAddress);
        std::string message;
        auto started = std::async(std::launch::async, [&] {
            return FarlinkPeerLink::farlinkPeerSessionStart(std::move(path), message);
        });
        if (!peer.connect(server)) return nullptr;
        auto link = started.get();
        if (!link) return nullptr;
        return std::make_unique<FarlinkTlsPeerTransport>(std::move(link), config_, &stop_);
    }

    test::TempDir dir_;
    test::LogCapture log_;
    EnetTestPeer peer_;  // one link per test, or per case
    std::shared_ptr<FarlinkTlsConfig> config_;
    // Setting this asks a waiting handshake to end.
    std::atomic<bool> stop_{false};
};

TEST_F(FarlinkTlsPeerTransportTest, ClientCertificatesAsTheSettingAsksAndDataBothWays) {
    struct Case {
        const char* setting;  // the SSLUseClientCerts line
        const char* certificate;  // "" for none
        EnetTlsClient::Records records;
        bool accepted;
        const char* describeStart;
    };
    // Accepted rows are: no setting without a certificate, 0 with one, yes even with an untrusted
    // one, and 1 with a trusted one. With 1, a missing or untrusted certificate is refused.
    const Case cases[] = {
        {"", "", EnetTlsClient::Records::Whole, true, "(Farlink SSL with no Client Certificate)"},
        {"SSLUseClientCerts=0", "client", EnetTlsClient::Records::HeaderApart, true,
         "(Farlink SSL with Client Certificate:"},
        {"SSLUseClientCerts=yes", "untrusted", EnetTlsClient::Records::Whole, true,
         "(Farlink SSL with Client Certificate:"},
        {"SSLUseClientCerts=1", "client", EnetTlsClient::Records::Whole, true, "(Farlink SSL with Client Certificate:"},
        {"SSLUseClientCerts=1", "", EnetTlsClient::Records::Whole, false, ""},
        {"SSLUseClientCerts=1", "untrusted", EnetTlsClient::Records::HeaderApart, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " / " + c.certificate);
        test::LogCapture log;
        // Each row loads its setting and links a fresh peer, so a refused handshake cannot affect
        // the next row.
        clientCertsSetting(c.setting);
        EnetTestPeer peer;
        auto transport = connectPeer(peer);
        ASSERT_TRUE(transport);
        // The server handshake runs on another thread because it waits on the client's records.
        auto handshake = std::async(std::launch::async, [&] { return transport->handshake(); });
        // A refused client may wait in vain for the server's next record.
        EnetTlsClient client(peer, c.records, c.accepted ? 10000ms : 1000ms);
        const std::string name = c.certificate;
        const bool clientDone = name.empty() ? client.handshake()
                                             : client.handshake(certificates().cert(name), certificates().key(name));
        const int result = handshake.get();
        // A refused row fails on both sides and logs a handshake error; the transport is then shut
        // down and closed, and the loop moves on.
        if (!c.accepted) {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(clientDone);
            EXPECT_TRUE(log.contains("during SSL handshake, ")) << log.text();
            transport->shutdown();
            transport->close();
            continue;
        }
        ASSERT_EQ(result, 1) << log.text();
        ASSERT_TRUE(clientDone) << client.error();

        const std::string description = transport->describe();
        // The description starts with the row's prefix. With a certificate it also contains
        // tavlink- followed by the certificate's name, stays on one line and ends in ')'.
        EXPECT_EQ(description.rfind(c.describeStart, 0), 0u) << description;
        if (!name.empty()) {
            EXPECT_NE(description.find("tavlink-" + name), std::string::npos) << description;
            EXPECT_EQ(description.find('\n'), std::string::npos);
            EXPECT_EQ(description.back(), ')');
        }
        // The verify failure is logged only for the untrusted certificate, including the yes row,
        // where that certificate is still accepted.
        EXPECT_EQ(log.contains("SSL client certificate did not verify"), name == "untrusted");

        // A frame read as its size bytes and then its body; a large reply in
        // as many writes as the records take.
        const auto frame = pattern(308);
        ASSERT_TRUE(client.writeAll(frame.data(), frame.size()));
        std::vector<std::uint8_t> got(308);
        // Reading 8 bytes and then exactly 300 takes the 308-byte frame across two reads.
        ASSERT_EQ(transport->read(got.data(), 8), 8);
        ASSERT_EQ(transport->read(got.data() + 8, 300), 300);
        EXPECT_EQ(got, frame);
        const auto reply = pattern(200000);
        // A write may take only part of the buffer, so the loop advances by each result and fails
        // on 0 or less. It runs on its own thread while the client reads.
        auto writing = std::async(std::launch::async, [&] {
            for (std::size_t position = 0; position < reply.size();) {
                ssize_t n = transport->write(reply.data() + position, reply.size() - position, false);
                if (n <= 0) return false;
                position += static_cast<std::size_t>(n);
            }
            return true;
        });
        std::vector<std::uint8_t> received(reply.size());
        ASSERT_TRUE(client.readAll(received.data(), received.size())) << client.error();
        EXPECT_TRUE(writing.get());
        EXPECT_EQ(received, reply);

        sockaddr_storage local{};
        // A length one byte short of sockaddr_storage makes localAddress fail with -1, while the
        // full size succeeds.
        socklen_t length = sizeof(local) - 1;
        EXPECT_EQ(transport->localAddress(&local, &length), -1);
        length = sizeof(local);
        EXPECT_EQ(transport->localAddress(&local, &length), 0);

        // After shutdown, writes fail and reads return 0 for end of stream, before close releases
        // the transport.
        transport->shutdown();
        EXPECT_EQ(transport->write(frame.data(), frame.size(), false), -1);
        EXPECT_EQ(transport->read(got.data(), 8), 0);
        transport->close();
    }
}

// Each record must come in a packet of its own: two in one fail the read
// (the record's header and then exactly the rest in the next packet is
// covered above).
TEST_F(FarlinkTlsPeerTransportTest, TwoRecordsInOnePacketFailTheRead) {
    clientCertsSetting("");
    auto transport = connectPeer(peer_);
    ASSERT_TRUE(transport);
    auto handshake = std::async(std::launch::async, [&] { return transport->handshake(); });
    EnetTlsClient client(peer_);
    ASSERT_TRUE(client.handshake()) << client.error();
    ASSERT_EQ(handshake.get(), 1) << log_.text();
    const auto data = pattern(20000);  // more than one record holds
    // All the records go out in one ENet packet, so the read finds more than one record there and
    // fails.
    ASSERT_TRUE(client.writeInOnePacket(data.data(), data.size()));
    std::vector<std::uint8_t> got(data.size());
    EXPECT_LT(transport->read(got.data(), got.size()), 0);
    transport->shutdown();
    transport->close();
}

TEST_F(FarlinkTlsPeerTransportTest, OlderProtocolVersionsAreRefused) {
    clientCertsSetting("");
    auto transport = connectPeer(peer_);
    ASSERT_TRUE(transport);
    auto handshake = std::async(std::launch::async, [&] { return transport->handshake(); });
    EnetTlsClient client(peer_, EnetTlsClient::Records::Whole, 1000ms);
    // The client is limited to TLS 1.1, so the server refuses it and logs a handshake error, and
    // the client gives up after its 1 s wait.
    client.limitToTls11();
    EXPECT_FALSE(client.handshake());
    EXPECT_EQ(handshake.get(), 0);
    EXPECT_TRUE(log_.contains("during SSL handshake, ")) << log_.text();
    transport->shutdown();
    transport->close();
}

TEST_F(FarlinkTlsPeerTransportTest, SilentPeerEndsTheHandshakeAtTheDeadline) {
    clientCertsSetting("");
    auto transport = connectPeer(peer_);
    ASSERT_TRUE(transport);
    // With a 300 ms deadline and a client that never speaks, the handshake gives up and logs
    // -0x6800.
    transport->setHandshakeTimeout(300ms);
    EXPECT_EQ(transport->handshake(), 0);
    EXPECT_TRUE(log_.contains("Error -0x6800 during SSL handshake, ")) << log_.text();
    transport->shutdown();
    transport->close();
}

TEST_F(FarlinkTlsPeerTransportTest, StopRequestEndsAWaitingHandshake) {
    clientCertsSetting("");
    auto transport = connectPeer(peer_);
    ASSERT_TRUE(transport);
    // A 30-minute deadline leaves the stop flag as the only way the handshake can end within the
    // test.
    transport->setHandshakeTimeout(std::chrono::minutes(30));
    // Half a record: the handshake waits for the rest.
    ASSERT_TRUE(peer_.send({0x16, 0x03, 0x01, 0x00, 0x40}));
    auto handshake = std::async(std::launch::async, [&] { return transport->handshake(); });
    // Still waiting after 300 ms shows the handshake is blocked on the rest of the record.
    EXPECT_EQ(handshake.wait_for(300ms), std::future_status::timeout);
    stop_.store(true);
    ASSERT_EQ(handshake.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(handshake.get(), 0);
    EXPECT_TRUE(log_.contains("during SSL handshake, ")) << log_.text();
    const std::uint8_t byte = 0;
    // Once a handshake has been stopped, the transport refuses writes.
    EXPECT_EQ(transport->write(&byte, 1, false), -1);
    transport->shutdown();
    transport->close();
}

}  // namespace
}  // namespace tavlink
