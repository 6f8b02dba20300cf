// The daemon's TLS listener against `openssl s_client`: optional and required
// client certificates, revocation, protocol versions, start-up failures, the
// handshake deadline and dual stack.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <memory>
#include <regex>

#include "runtime/limits.h"
#include "tests/support/build_speed.h"
#include "tests/support/connection_churn.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/network_namespace.h"
#include "tests/support/openssl_client.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_server.h"
#include "tests/support/tls_client.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const TestCertificates& certificates() {
    static TestCertificates made;
    return made;
}

Settings tlsSettings(Settings more = {}) {
    Settings settings{{"SSLCert", certificates().serverPem()}, {"UseAVAHI", "0"}};
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
}

std::vector<std::string> certificateArgs(const std::string& name) {
    if (name.empty()) return {"-tls1_2"};
    return {"-tls1_2", "-cert", certificates().cert(name), "-key", certificates().key(name)};
}

// Says hello through s_client; true when the server info came back.
bool helloThrough(OpensslClient& openssl) {
    ProtocolClient client;
    client.adopt(openssl.takeFd());
    return client.hello().has_value();
}

// The last line holding the text.
std::string lineWith(const std::string& log, const std::string& part) {
    std::size_t at = log.rfind(part);
    if (at == std::string::npos) return {};
    std::size_t start = log.rfind('\n', at) + 1;
    return log.substr(start, log.find('\n', at) - start);
}

// Says hello over a TLS link of its own; true when the server info came back.
bool tlsHelloAnswered(std::uint16_t port, const std::string& host) {
    TlsClient client;
    if (!client.connect(port, host)) return false;
    auto hello = encodeFrame(ClientMessage::of(0, helloPayload("c", "h", {5, 6, 0})), Compression::Never);
    std::uint8_t sizes[8];
    std::vector<std::uint8_t> body;
    if (!client.writeAll(hello.data(), hello.size()) || !client.readAll(sizes, 8)) return false;
    body.resize(sizes[4] | sizes[5] << 8 | sizes[6] << 16);
    return client.readAll(body.data(), body.size()) && body[0] == 1;
}

class TlsE2e : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certificates().ok()); }
};

TEST_F(TlsE2e, OptionalCertificatesConnectWithAndWithout) {
    // Only exactly "1" requires certificates; the CRL marks one as revoked.
    TestServer server(tlsSettings({{"SSLCAFile", certificates().caCert()},
                                   {"SSLCRLFile", certificates().crl()},
                                   {"SSLUseClientCerts", "true"}}));
    ASSERT_TRUE(server.started()) << server.log();
    struct Case {
        std::string certificate;
        std::string warning;  // in the log when it does not verify
    };
    std::size_t connected = 0;
    for (const Case& c : {Case{"", ""}, Case{"client", ""}, Case{"untrusted", "not correctly signed"},
                          Case{"revoked", "revoked"}}) {
        OpensslClient openssl(server.port(), certificateArgs(c.certificate));
        EXPECT_TRUE(helloThrough(openssl)) << c.certificate << openssl.stderrText() << server.log();
        ASSERT_TRUE(server.waitForCount("connected as connection", ++connected)) << server.log();
        if (!c.warning.empty()) {
            EXPECT_TRUE(server.waitForLog("did not verify")) << server.log();
            EXPECT_NE(lineWith(server.log(), "did not verify").find(c.warning), std::string::npos) << server.log();
        }
    }
    const std::string log = server.log();
    EXPECT_NE(lineWith(log, "connected as connection 1").find("(TCP SSL with no Client Certificate)"),
              std::string::npos)
        << log;
    const std::string withCertificate = lineWith(log, "connected as connection 2");
    EXPECT_NE(withCertificate.find("(TCP SSL with Client Certificate:"), std::string::npos) << log;
    EXPECT_NE(withCertificate.find("CN=tavlink-client"), std::string::npos) << log;
    EXPECT_EQ(withCertificate.back(), ')') << log;
    EXPECT_EQ(server.countInLog("did not verify"), 2u) << log;
    EXPECT_EQ(server.stop().status, 0);
}

TEST_F(TlsE2e, RequiredCertificatesRefuseMissingUntrustedAndRevoked) {
    TestServer server(tlsSettings({{"SSLCAFile", certificates().caCert()},
                                   {"SSLCRLFile", certificates().crl()},
                                   {"SSLUseClientCerts", "1"}}));
    ASSERT_TRUE(server.started()) << server.log();
    struct Case {
        std::string certificate;
        std::string refusal;  // empty: connects
    };
    std::size_t refusals = 0;
    for (const Case& c : {Case{"client", ""}, Case{"", "Error -0x7480 during SSL handshake"},
                          Case{"untrusted", "Error -0x2700 during SSL handshake"},
                          Case{"revoked", "Error -0x2700 during SSL handshake"}}) {
        OpensslClient openssl(server.port(), certificateArgs(c.certificate));
        if (c.refusal.empty()) {
            EXPECT_TRUE(helloThrough(openssl)) << openssl.stderrText() << server.log();
            continue;
        }
        ++refusals;
        EXPECT_TRUE(server.waitForCount("during SSL handshake", refusals)) << c.certificate << server.log();
        EXPECT_EQ(server.countInLog(c.refusal), c.certificate == "revoked" ? 2u : 1u) << server.log();
        EXPECT_FALSE(helloThrough(openssl)) << c.certificate;
    }
    EXPECT_EQ(server.countInLog("connected as connection"), 1u) << server.log();
    EXPECT_EQ(server.stop().status, 0);
}

TEST_F(TlsE2e, RequiredCertificatesWithoutAuthorityRefuseEveryone) {
    TestServer server(tlsSettings({{"SSLUseClientCerts", "1"}}));
    ASSERT_TRUE(server.started()) << server.log();
    OpensslClient openssl(server.port(), certificateArgs("client"));
    EXPECT_FALSE(helloThrough(openssl));
    EXPECT_TRUE(server.waitForLog("during SSL handshake")) << server.log();
    EXPECT_EQ(server.countInLog("connected as connection"), 0u) << server.log();
}

TEST_F(TlsE2e, OlderProtocolVersionsAreRefused) {
    TestServer server(tlsSettings());
    ASSERT_TRUE(server.started()) << server.log();
    for (const char* version : {"-tls1_1", "-tls1"}) {
        OpensslClient openssl(server.port(), {version, "-cipher", "DEFAULT@SECLEVEL=0"});
        EXPECT_FALSE(helloThrough(openssl)) << version;
    }
    EXPECT_TRUE(server.waitForCount("during SSL handshake", 2)) << server.log();
    EXPECT_EQ(server.countInLog("connected as connection"), 0u) << server.log();
    OpensslClient current(server.port(), {"-tls1_2"});
    EXPECT_TRUE(helloThrough(current)) << server.log();
}

TEST_F(TlsE2e, StartUpFailuresEndWithStatusFive) {
    TempDir dir;
    writeFile(dir.file("garbage.pem"), "not a certificate\n");
    struct Case {
        Settings settings;
        std::string pattern;
    };
    const Case cases[] = {
        {{{"SSLCert", dir.file("missing.pem")}},
         "Error -0x3e00 loading SSL Certificate file " + dir.file("missing.pem") + ", "},
        {{{"SSLCert", certificates().encryptedServerPem()}}, "Error -0x3c00 loading SSL Certificate \\(key\\) file"},
        {{{"SSLCert", certificates().serverPem()}, {"SSLCAFile", dir.file("garbage.pem")}},
         "Error [0-9]+ loading SSL CA file " + dir.file("garbage.pem") + ", "},
        {{{"SSLCert", certificates().serverPem()},
          {"SSLCAFile", certificates().caCert()},
          {"SSLCRLFile", dir.file("garbage.pem")}},
         "Error -0x[0-9a-f]{4} loading SSL CRL file"},
    };
    for (const Case& c : cases) {
        Settings settings = c.settings;
        settings.emplace_back("UseAVAHI", "0");
        TestServer server(settings);
        ExitInfo exit = server.process().wait();
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 5) << server.log();
        EXPECT_TRUE(std::regex_search(server.log(), std::regex(c.pattern))) << c.pattern << "\n" << server.log();
        EXPECT_NE(server.log().find("Error starting server"), std::string::npos) << server.log();
    }
}

TEST_F(TlsE2e, RevocationListWithoutAuthorityIsIgnored) {
    TestServer server(tlsSettings({{"SSLCRLFile", "/nonexistent/list.crl"}}));
    ASSERT_TRUE(server.started()) << server.log();
    OpensslClient openssl(server.port(), {"-tls1_2"});
    EXPECT_TRUE(helloThrough(openssl)) << server.log();
}

// Before, every failed handshake wrote its own line: a peer that opens links
// and sends no TLS filled the log at its own pace.
TEST_F(TlsE2e, FailedHandshakesWriteTheirSourcesShareOfLines) {
    constexpr int kPeers = 40;
    TestServer server(tlsSettings());
    ASSERT_TRUE(server.started()) << server.log();
    const std::string notTls = "GET / HTTP/1.0\r\n\r\n";
    for (int i = 0; i < kPeers; ++i) {
        ProtocolClient peer;
        ASSERT_TRUE(peer.connect(server.port()));
        ASSERT_TRUE(peer.sendRaw({notTls.begin(), notTls.end()}));
        EXPECT_TRUE(peer.waitForClose()) << i;
    }
    // Summaries still pending are written as the log closes.
    EXPECT_EQ(server.stop().status, 0);
    const std::size_t written = server.countInLog("during SSL handshake");
    EXPECT_GE(written, 1u) << server.log();
    // The first lines of a window, then a summary now and then.
    EXPECT_LE(written, 16u) << server.log();
    EXPECT_NE(server.log().find("127.0.0.1: \"Error -0x"), std::string::npos) << server.log();
}

TEST_F(TlsE2e, SilentPeerDoesNotHoldTheListener) {
    TestServer server(tlsSettings());
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient silent;  // connects and never says a word
    ASSERT_TRUE(silent.connect(server.port()));
    OpensslClient openssl(server.port(), {"-tls1_2"});
    ProtocolClient client;
    client.adopt(openssl.takeFd());
    ASSERT_TRUE(client.send(ClientMessage::of(0, helloPayload("c", "h", {5, 6, 0}))));
    EXPECT_TRUE(client.receiveType(1, 60s)) << server.log();
    // The silent one's handshake still ends at its deadline.
    EXPECT_TRUE(server.waitForLog("Error -0x6800 during SSL handshake", 60s)) << server.log();
    EXPECT_EQ(server.stop().status, 0);
}

// A silent peer costs only its own slot: an honest client's handshake does
// not wait behind silent ones (32 from one address reach that address's
// limit, not the listener), and a stop ends every handshake under way. The
// silent peers come from other addresses than the honest client, which would
// otherwise be past its own address's bound on links that have not said hello.
TEST_F(TlsE2e, SilentPeersHoldOnlyTheirOwnSlots) {
    struct Case {
        std::size_t silent;
        const char* from;
    };
    for (const Case& c : {Case{8, "127.0.0.3"}, Case{32, "127.0.0.2"}}) {
        SCOPED_TRACE(std::to_string(c.silent) + " from " + c.from);
        TestServer server(tlsSettings());
        ASSERT_TRUE(server.started()) << server.log();
        std::vector<std::unique_ptr<ProtocolClient>> silent;
        for (std::size_t i = 0; i < c.silent; ++i) {
            silent.push_back(std::make_unique<ProtocolClient>());
            ASSERT_TRUE(silent.back()->connect(server.port(), "127.0.0.1", c.from));
        }
        auto honest = std::async(std::launch::async, [&] {
            TlsClient client;
            return client.connect(server.port());
        });
        // One silent peer used to hold the listener for its whole 10-second
        // deadline; now the honest handshake takes well under a second (a few
        // seconds at most under a thread sanitizer, which slows thread starts).
        const bool inTime = honest.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(inTime) << server.log();
        if (!inTime) {
            server.process().signal(SIGKILL);
            continue;
        }
        EXPECT_TRUE(honest.get()) << server.log();
        // The stalled handshakes end at once and the whole stop takes a fraction
        // of a second; the margin is for sanitized builds on a loaded machine.
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(server.stop().status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s) << server.log();
    }
}

// Both families reach the IPv6 listener even where the host makes IPv6
// sockets IPv6-only by default.
TEST_F(TlsE2e, DualStackDespiteBindV6Only) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace";
    NetworkNamespace network;
    ASSERT_TRUE(network.valid());
    ASSERT_EQ(network.shell("ip link set lo up && sysctl -qw net.ipv6.bindv6only=1"), 0);
    std::unique_ptr<TestServer> server;
    network.run([&] {
        server = std::make_unique<TestServer>(
            tlsSettings({{"NetworkInterface", "::"}, {"CompressionLimit", "2147483647"}}), TestServer::fixedHardwareId());
    });
    ASSERT_TRUE(server->started()) << server->log();
    for (const char* host : {"127.0.0.1", "::1"}) {
        bool answered = false;
        network.run([&] { answered = tlsHelloAnswered(server->port(), host); });
        EXPECT_TRUE(answered) << host << server->log();
    }
    EXPECT_EQ(server->stop().status, 0);
}

// Handshakes that fail, and silent links closed to make room, never hold
// more threads or descriptors than their slots bound, however fast they
// turn over (the order within one link is shown in PendingHandshakes).
class TlsChurnE2e : public NamespacedDaemonTest {};

TEST_F(TlsChurnE2e, HandshakeChurnNeverHoldsMoreThanTheBoundAndAnHonestClientIsServedAfter) {
    if (kEmulated) GTEST_SKIP() << "an emulated daemon takes the churn too slowly to fill the pool";
    ASSERT_TRUE(certificates().ok());
    // Replies uncompressed, as the hello over TLS reads them.
    start({{"SSLCert", certificates().serverPem()}, {"PingTimeout", "60"}, {"CompressionLimit", "2147483647"}});
    const pid_t pid = server_->process().pid();
    // Idle figures once one TLS client came and went.
    network_->run([&] {
        TlsClient client;
        EXPECT_TRUE(client.connect(server_->port())) << server_->log();
    });
    ASSERT_TRUE(server_->waitForLog("successfully removed")) << server_->log();
    std::this_thread::sleep_for(500ms);
    const long idleThreads = threadCount(pid);
    const std::size_t idleDescriptors = openDescriptorCount(pid);
    // A handshake holds one thread and one descriptor; the slots before hello
    // and those closed to make room bound how many are held at once. The
    // margin: the descriptor the listener holds before it reserves, and a
    // thread that gave its slot back a moment before it returns.
    constexpr std::size_t kHandshakes = kMaxBeforeHello + kMaxClosingConnections;
    constexpr long kMargin = 4;
    const long mostThreads = idleThreads + static_cast<long>(kHandshakes) + kMargin;
    const std::size_t mostDescriptors = idleDescriptors + kHandshakes + kMargin;
    long peakThreads = 0;
    std::size_t peakDescriptors = 0;
    {
        // More silent links than the pool takes, closed for newcomers, beside
        // links from other sources that send what is not TLS and fail their
        // handshake; each is reopened at once.
        const std::string notTls = "GET / HTTP/1.0\r\n\r\n";
        ConnectionChurn garbage(*network_, server_->port(), {loopbackSources(2, 14), 10, {notTls.begin(), notTls.end()}});
        ConnectionChurn silent(*network_, server_->port(), {loopbackSources(20, 30), 8, {}});
        static_assert(30 * 8 > kMaxBeforeHello);
        const auto end = Clock::now() + 8s;
        while (Clock::now() < end) {
            peakThreads = std::max(peakThreads, threadCount(pid));
            peakDescriptors = std::max(peakDescriptors, openDescriptorCount(pid));
            std::this_thread::sleep_for(10ms);
        }
        // The pool turned over: links were closed and opened again.
        EXPECT_GT(garbage.opened() + silent.opened(), std::size_t{30 * 8 + 14 * 10});
    }
    EXPECT_LE(peakThreads, mostThreads) << "idle " << idleThreads;
    EXPECT_LE(peakDescriptors, mostDescriptors) << "idle " << idleDescriptors;
    bool answered = false;
    const auto deadline = Clock::now() + 30s;
    while (!answered && Clock::now() < deadline) {
        network_->run([&] { answered = tlsHelloAnswered(server_->port(), "127.0.0.1"); });
        if (!answered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered) << server_->log();
    EXPECT_EQ(server_->stop().status, 0);
}

}  // namespace
}  // namespace tavlink::test
