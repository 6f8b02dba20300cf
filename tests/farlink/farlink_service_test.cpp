/*
 * Tests Farlink identity loading and the FarlinkService lifecycle against settings stored in a
 * temporary config file. The identity tests check that stored id and pin texts that decode are
 * kept. Texts that fail to decode, or are absent, are replaced with fresh random ones, and decode
 * failures are logged. Drawn pins are never zero. The service tests run inside a network namespace
 * with a rendezvous simulator: start registers the identity once, stop(false) stores the off
 * setting while stop(true) keeps it, the TLS kind loads its certificate, and stop cuts short a
 * peer link's pending TLS handshake.
 */
#include "farlink/farlink_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "farlink/base58.h"
#include "runtime/config_store.h"
#include "runtime/server_state.h"
#include "tests/support/enet_test_peer.h"
#include "tests/support/farlink_meeting.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/rendezvous_simulator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;

// Fixture that writes config.ini into a fresh temporary directory and loads it into the shared
// config store; loadConfig must return 1.
class FarlinkConfig : public ::testing::Test {
protected:
    void load(const std::string& content) {
        test::writeFile(dir_.file("config.ini"), content);
        ASSERT_EQ(configStore().loadConfig(dir_.file("config.ini").c_str(), false), 1);
    }
    test::TempDir dir_;
    test::LogCapture log_;
};

using FarlinkIdentityTest = FarlinkConfig;

TEST_F(FarlinkIdentityTest, TextsDecodeOrAreReplaced) {
    struct Case {
        const char* file;
        std::optional<std::string> id;   // kept text; none: a new one is stored
        std::optional<std::string> pin;
        FarlinkPinBytes pinBytes;        // when kept
        const char* message;             // logged, or empty
    };
    // Each row loads a fresh file. An undecodable id or pin is replaced on its own while the other
    // text is kept, and a file with neither key gets both anew without logging a decode failure.
    const Case cases[] = {
        {"FarlinkId=\nFarlinkPin=\n", "", "", {0, 0, 0, 0}, ""},
        {"FarlinkId=1111\nFarlinkPin=1114\n", "1111", "1114", {0, 0, 0, 3}, ""},
        {"FarlinkId=0OIl\nFarlinkPin=7YXq9G\n", std::nullopt, "7YXq9G", {0xff, 0xff, 0xff, 0xff},
         "Your FarlinkId could not be decoded, regenerating..."},
        {"FarlinkId=zzzzzzzzzzzzzzzzzzzzzzz\nFarlinkPin=2VfUX\n", std::nullopt, "2VfUX", {1, 2, 3, 4},
         "Your FarlinkId could not be decoded, regenerating..."},
        {"FarlinkId=1111\nFarlinkPin=zzzzzz\n", "1111", std::nullopt, {}, "Your FarlinkPin could not be decoded, regenerating..."},
        {"Other=1\n", std::nullopt, std::nullopt, {}, ""},
    };
    // seed must return 0 before any row is loaded, and one generator serves every row.
    FarlinkRandom random;
    ASSERT_EQ(random.seed(), 0);
    for (const Case& c : cases) {
        // A capture per row, so a message logged for an earlier row cannot satisfy this one.
        test::LogCapture log;
        load(c.file);
        FarlinkIdentity identity = loadFarlinkIdentity(random);
        // Both texts must be in the config afterwards, whether kept or newly stored.
        auto idText = getConfigString("FarlinkId");
        auto pinText = getConfigString("FarlinkPin");
        ASSERT_TRUE(idText && pinText) << c.file;
        if (c.id) {
            EXPECT_EQ(*idText, *c.id) << c.file;
            EXPECT_EQ(identity.id, FarlinkIdBytes{}) << c.file;
        } else {
            // A new id text is at most 22 characters, decodes back to exactly the identity's id
            // bytes, and differs from the value-initialised bytes.
            EXPECT_LE(idText->size(), 22u) << c.file;
            FarlinkIdBytes decoded{};
            ASSERT_TRUE(decodeBase58(*idText, decoded.data(), decoded.size())) << c.file;
            EXPECT_EQ(decoded, identity.id);
            EXPECT_NE(identity.id, FarlinkIdBytes{});
        }
        if (c.pin) {
            EXPECT_EQ(*pinText, *c.pin) << c.file;
            EXPECT_EQ(identity.pin, c.pinBytes) << c.file;
        } else {
            // A new pin text is at most 6 characters and decodes back to exactly the identity's
            // pin bytes.
            EXPECT_LE(pinText->size(), 6u) << c.file;
            FarlinkPinBytes decoded{};
            ASSERT_TRUE(decodeBase58(*pinText, decoded.data(), decoded.size())) << c.file;
            EXPECT_EQ(decoded, identity.pin);
            EXPECT_NE(identity.pin, FarlinkPinBytes{});
        }
        // Rows with no message must log no decode failure at all.
        if (*c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.file;
        } else {
            EXPECT_FALSE(log.contains("could not be decoded")) << c.file;
        }
    }
}

// Even when every draw fails, each pin must be non-zero, and repeated draws must not always
// repeat: one of ten more draws must differ from the first.
TEST(FarlinkPin, NeverZeroEvenWhenTheGeneratorFails) {
    FarlinkRandom unseeded;  // every draw fails
    for (int i = 0; i < 50; ++i) EXPECT_NE(drawFarlinkPin(unseeded), FarlinkPinBytes{});
    FarlinkPinBytes first = drawFarlinkPin(unseeded);
    bool differs = false;
    for (int i = 0; i < 10 && !differs; ++i) differs = drawFarlinkPin(unseeded) != first;
    EXPECT_TRUE(differs);
}

// The service registers from a namespace of its own (lo with 127.0.0.2)
// with a simulator on 127.0.0.1.
class FarlinkServiceTest : public FarlinkConfig {
protected:
    void SetUp() override {
        if (!network_.valid()) GTEST_SKIP() << "needs a network namespace";
        ASSERT_EQ(network_.shell("ip link set lo up && ip addr add 127.0.0.2/8 dev lo"), 0);
        network_.run([&] { simulator_ = std::make_unique<test::RendezvousSimulator>(); });
    }
    void loadWith(const std::string& extra) {
        // Points the service at the simulator and appends the test's own lines.
        load("FarlinkHostname=127.0.0.1\nFarlinkPort=" + std::to_string(simulator_->port()) + "\n" + extra);
    }
    std::unique_ptr<FarlinkService> makeService(FarlinkKind kind = FarlinkKind::Plain) {
        FarlinkService::Hooks hooks;
        // Counts announcement broadcasts so that tests can check when start and stop send one.
        hooks.broadcastAnnouncement = [this] { ++broadcasts_; };
        return std::make_unique<FarlinkService>(kind, std::move(hooks));
    }
    void start(FarlinkService& service) {
        // Starting inside the namespace creates the service's sockets there, where the simulator
        // is reachable.
        network_.run([&] { service.start(); });
    }

    test::NetworkNamespace network_;
    std::unique_ptr<test::RendezvousSimulator> simulator_;
    std::atomic<int> broadcasts_{0};
};

TEST_F(FarlinkServiceTest, StartRegistersTheStoredIdentityAndStopStoresOff) {
    loadWith("Farlink=1\n");
    auto service = makeService();
    EXPECT_EQ(service->name(), "Farlink Service");
    int port = 1234;
    // init returns 1 and leaves the port it is given unchanged.
    ASSERT_EQ(service->init(&port), 1);
    EXPECT_EQ(port, 1234);
    // The file held no identity, so a non-empty id text here was stored during init.
    const std::string idText = getConfigString("FarlinkId").value_or("");
    const std::string pinText = getConfigString("FarlinkPin").value_or("");
    ASSERT_FALSE(idText.empty());

    start(*service);
    EXPECT_TRUE(service->running());
    EXPECT_TRUE(log_.contains("Your Farlink Id : " + idText + "\n"));
    EXPECT_TRUE(log_.contains("Your Farlink Pin: " + pinText + "\n"));
    // A start that runs broadcasts once.
    EXPECT_EQ(broadcasts_.load(), 1);
    auto reg = simulator_->waitForRegistration(0);
    ASSERT_TRUE(reg);
    // The registration carries the id's 16 bytes from offset 5 and the pin's 4 bytes from offset
    // 21.
    EXPECT_EQ(std::memcmp(&reg->registration[5], service->identity().id.data(), 16), 0);
    EXPECT_EQ(std::memcmp(&reg->registration[21], service->identity().pin.data(), 4), 0);

    // A second start while the client runs starts nothing more.
    start(*service);
    // The identity is logged once, and no second registration arrives within 1.5 s.
    EXPECT_EQ(log_.count("Your Farlink Id : "), 1u);
    EXPECT_FALSE(simulator_->waitForRegistration(1, 1500ms));

    // Stopping a running service stores Farlink=0 and broadcasts a second time.
    service->stop(false);
    EXPECT_FALSE(service->running());
    EXPECT_EQ(getConfigString("Farlink"), "0");
    EXPECT_EQ(broadcasts_.load(), 2);

    // Off while nothing runs changes nothing.
    ASSERT_TRUE(setConfigProperty("Farlink", "1"));
    service->stop(false);
    EXPECT_EQ(getConfigString("Farlink"), "1");
    EXPECT_EQ(broadcasts_.load(), 2);
}

TEST_F(FarlinkServiceTest, OffSettingStartsNothingAndShutdownKeepsTheSetting) {
    loadWith("Farlink=0\nFarlinkId=\nFarlinkPin=\n");
    auto service = makeService();
    ASSERT_EQ(service->init(nullptr), 1);
    start(*service);
    // With the setting off, start runs nothing, logs no identity and sends no broadcast.
    EXPECT_FALSE(service->running());
    EXPECT_FALSE(log_.contains("Your Farlink Id"));
    EXPECT_EQ(broadcasts_.load(), 0);

    // Once the setting is on, the same service starts and logs the id text as stored.
    ASSERT_TRUE(setConfigProperty("Farlink", "1"));
    start(*service);
    EXPECT_TRUE(log_.contains("Your Farlink Id : \n"));
    // stop(true) still broadcasts but leaves the setting on.
    service->stop(true);
    EXPECT_EQ(getConfigString("Farlink"), "1");
    EXPECT_EQ(broadcasts_.load(), 2);
}

TEST_F(FarlinkServiceTest, TlsKindLoadsItsFilesAndReportsAMissingCertificate) {
    const std::string pem = dir_.file("server.pem");
    // Makes a self-signed EC certificate and its key with the openssl tool, then joins them into
    // one PEM file, certificate first.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=farlink -keyout " + dir_.file("key.pem") + " -out " + dir_.file("cert.pem") +
                           " 2>/dev/null && cat " + dir_.file("cert.pem") + " " + dir_.file("key.pem") + " > " + pem)
                              .c_str()),
              0);
    loadWith("");
    // serverState is shared across tests, so the fields set here are reset at the end.
    ServerState& state = serverState();
    state.sslCert = pem;
    state.sslCaFile.reset();
    state.sslCrlFile = dir_.file("missing.crl");  // not read without a CA file
    auto service = makeService(FarlinkKind::Tls);
    EXPECT_EQ(service->name(), "Farlink SSL Service");
    EXPECT_EQ(service->init(nullptr), 1);
    EXPECT_NE(service->tlsConfig(), nullptr);

    state.sslCert = dir_.file("missing.pem");
    auto broken = makeService(FarlinkKind::Tls);
    // A missing certificate file makes init return 0 and log the error with the file name; cleanup
    // then runs after the failed init.
    EXPECT_EQ(broken->init(nullptr), 0);
    EXPECT_TRUE(log_.contains("Error -0x3e00 loading SSL Certificate file " + dir_.file("missing.pem") + ", "));
    broken->cleanup();
    state.sslCert.reset();
    state.sslCrlFile.reset();
}

// Switching the service off while a peer link waits in its TLS handshake
// ends the handshake (the link ends) instead of waiting out its deadline.
TEST_F(FarlinkServiceTest, StopEndsAPeerLinksWaitingTlsHandshake) {
    test::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    loadWith("Farlink=1\n");
    ServerState& state = serverState();
    state.sslCert = certificates.serverPem();
    state.sslCaFile.reset();
    state.sslCrlFile.reset();
    auto service = makeService(FarlinkKind::Tls);
    ASSERT_EQ(service->init(nullptr), 1);
    std::unique_ptr<test::EnetTestPeer> peer;
    // The peer is created inside the namespace so it can meet the service through the simulator.
    network_.run([&] { peer = std::make_unique<test::EnetTestPeer>(); });
    start(*service);
    // The server connects, then waits for a ClientHello that never comes.
    ASSERT_TRUE(test::meetThroughSimulator(*simulator_, *peer, test::FirstMove::PeerAnswers));
    // Kept serviced, so the link does not end by ENet's own time-out.
    std::atomic<bool> stopped{false};
    // Services the peer on its own thread until stopped is set, for at most 120 s.
    std::thread servicing([&] { peer->serviceUntil([&] { return stopped.load(); }, 120s); });
    // stop must return by ending the handshake, after which the servicing thread is released and
    // joined.
    service->stop(false);
    stopped.store(true);
    servicing.join();
    EXPECT_FALSE(service->running());
    // -0x7280 must be logged and -0x6800 must not. The TLS transport tests expect -0x6800 at a
    // handshake deadline, so its absence shows the handshake ended through stop.
    EXPECT_TRUE(log_.contains("Error -0x7280 during SSL handshake, ")) << log_.text();
    EXPECT_FALSE(log_.contains("Error -0x6800")) << log_.text();
    // Clears the shared certificate path for later tests.
    state.sslCert.reset();
}

}  // namespace
}  // namespace tavlink
