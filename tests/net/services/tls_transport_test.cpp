// The TLS listener and transport in-process against an mbedTLS client: every
// byte of a large exchange in both directions at once arrives intact, and
// the connect line's certificate text stays on one cut line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/wire/handler_table.h"
#include "net/services/tls_service.h"
#include "runtime/config_store.h"
#include "runtime/server_state.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::TlsClient;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint8_t kPatternType = 250;  // no handler of the server's own
std::atomic<int> patternsIntact{0};
std::atomic<int> patternsBroken{0};

// Derives each payload byte from the message's sequence number and its offset, truncated to 8
// bits. For example, sequence 0 at offset 4 gives 28, and at offset 2048 gives 14336 + 1 = 14337,
// which truncates to 1. The at >> 11 term shifts the values every 2048 bytes, breaking the
// 256-byte period of the other two terms.
std::uint8_t patternByte(std::uint32_t sequence, std::size_t at) {
    return static_cast<std::uint8_t>(sequence * 31 + at * 7 + (at >> 11));
}

// Bytes 0 to 3 hold the sequence little-endian, so intact() can rebuild the expected bytes from
// the payload alone.
Bytes pattern(std::uint32_t sequence, std::size_t size) {
    Bytes bytes(size);
    ProtocolMessage::writeLe32(bytes.data(), sequence);
    for (std::size_t i = 4; i < size; ++i) bytes[i] = patternByte(sequence, i);
    return bytes;
}

// Accepts any sequence number and checks only that the payload agrees with its own header;
// anything under 4 bytes has no header and fails.
bool intact(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4) return false;
    const std::uint32_t sequence = ProtocolMessage::readLe32(bytes);
    for (std::size_t i = 4; i < size; ++i) {
        if (bytes[i] != patternByte(sequence, i)) return false;
    }
    return true;
}

// Runs as the server's handler for kPatternType. It has no context argument, so it reports through
// the file-level atomics that the test polls.
void checkPattern(std::uint16_t, const ProtocolMessage& message) {
    (intact(message.payload(), message.payloadLength()) ? patternsIntact : patternsBroken).fetch_add(1);
}

// One uncompressed frame: the client keeps LZ4 out with CompressionLimit.
bool readFrame(TlsClient& client, Bytes& message) {
    // The first little-endian word must be 0 for an uncompressed frame. The second word is the
    // body length, which may be empty.
    std::uint8_t sizes[8];
    if (!client.readAll(sizes, sizeof(sizes))) return false;
    if (ProtocolMessage::readLe32(sizes) != 0) return false;
    message.resize(ProtocolMessage::readLe32(sizes + 4));
    return client.readAll(message.data(), message.size());
}

class TlsLayer : public ::testing::Test {
protected:
    // Loads a config bound to loopback and installs the test CA and server certificate in the
    // global server state. init() then fills port_, which the clients connect to. The handler must
    // be registered before start(), so that the first uploaded frame already finds it.
    void SetUp() override {
        ASSERT_TRUE(certificates_.ok());
        test::writeFile(dir_.file("config.ini"),
                        "NetworkInterface=127.0.0.1\nSSLPort=0\nCompressionLimit=2147483647\n");
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
        serverState().sslCert = certificates_.serverPem();
        serverState().sslCaFile = certificates_.caCert();
        runSettings().pingTimeout = 3600;
        handlerTable().set(kPatternType, checkPattern);
        ASSERT_TRUE(service_.init(&port_));
        service_.start();
    }
    // Drops the clients before stopping the service and waits for the watcher threads. Only then
    // does it clear the certificates, so no global TLS state carries into the next test.
    void TearDown() override {
        disconnectAllClients("test end");
        service_.stop(true);
        waitForConnectionWatchers();
        serverState().sslCert.reset();
        serverState().sslCaFile.reset();
    }

    // Polls for up to 3000 × 10 ms = 30 s until a connection exists, then returns the last id from
    // connectionIds(). It returns 0 if none appeared.
    static std::uint16_t newestConnection() {
        for (int i = 0; i < 3000 && connectionCount() == 0; ++i) std::this_thread::sleep_for(10ms);
        auto ids = connectionIds();
        return ids.empty() ? 0 : ids.back();
    }

    test::TestCertificates certificates_;
    test::TempDir dir_;
    TlsService service_;
    int port_ = 0;
};

TEST_F(TlsLayer, FullDuplexKeepsEveryByte) {
    TlsClient client;
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port_))) << client.error();
    // A link that never says hello is dropped after a few seconds, which a
    // sanitized build can take to move all of this.
    auto hello = test::encodeFrame(ClientMessage::of(0, test::helloPayload("c", "h", {5, 6, 0})), test::Compression::Never);
    ASSERT_TRUE(client.writeAll(hello.data(), hello.size()));
    // Only after the hello can the test look the link up by id and queue replies to it.
    const std::uint16_t id = newestConnection();
    ASSERT_NE(id, 0);
    constexpr int kMessages = 192;
    constexpr std::size_t kPayload = 96 * 1024 + 13;  // records and frames never line up

    // Counts what arrives at the client. The server-side direction is counted by checkPattern.
    std::atomic<int> received{0}, broken{0};
    std::thread reader([&] {
        Bytes message;
        // Stops after kMessages pattern frames or when a read fails, for example on a compressed
        // frame or a closed link.
        while (received + broken < kMessages && readFrame(client, message)) {
            if (message.size() < 33 || message[0] != kPatternType) continue;  // pings
            (intact(message.data() + 33, message.size() - 33) ? received : broken).fetch_add(1);
        }
    });
    // Uploads on its own thread while the main thread sends, so both directions are in flight at
    // once.
    std::thread uploader([&] {
        for (std::uint32_t i = 0; i < kMessages; ++i) {
            auto frame = test::encodeFrame(ClientMessage::of(kPatternType, pattern(i, kPayload)),
                                           test::Compression::Never);
            if (!client.writeAll(frame.data(), frame.size())) return;
        }
    });
    // Waits while the connection holds 4 << 20 = 4194304 bytes of replies or more, which is about
    // 42 payloads of 98317 bytes. This keeps the reply queue bounded while the client drains it.
    for (std::uint32_t i = 0; i < kMessages; ++i) {
        while (true) {
            std::size_t queued = 0;
            withConnection(id, [&](Connection& c) { queued = c.replyMemory->held(); });
            if (queued < (4u << 20)) break;
            std::this_thread::sleep_for(1ms);
        }
        // Offsetting the sequence by 1000 keeps the downstream payloads distinct from the uploaded
        // ones.
        Bytes payload = pattern(i + 1000, kPayload);
        auto message = ProtocolMessage::create(kPatternType, static_cast<std::uint32_t>(payload.size()));
        std::memcpy(message->payload(), payload.data(), payload.size());
        sendToConnection(id, std::move(message));
    }
    uploader.join();
    reader.join();
    // The upload writes can finish before the server has handled every frame, so this waits up to
    // 6000 × 10 ms = 60 s for checkPattern to see all of them.
    for (int i = 0; i < 6000 && patternsIntact + patternsBroken < kMessages; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(received.load(), kMessages);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(patternsIntact.load(), kMessages);
    EXPECT_EQ(patternsBroken.load(), 0);
}

// A certificate whose description runs far past the connect line's 1024 bytes.
TEST_F(TlsLayer, LongCertificateTextIsCutToOneLine) {
    std::string names = "subjectAltName=DNS:host0.example";
    // Builds 120 DNS names, enough on their own to exceed 1024 bytes.
    for (int i = 1; i < 120; ++i) names += ",DNS:host" + std::to_string(i) + ".example";
    // OPENSSL_CONF=/dev/null keeps the host's openssl configuration out of key and certificate
    // generation.
    const std::string script = "cd " + dir_.path() +
                               " && export OPENSSL_CONF=/dev/null"
                               " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out long.key"
                               " && openssl req -x509 -new -key long.key -subj /CN=tavlink-long -days 2 -addext '" +
                               names + "' -out long.crt >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0);
    TlsClient client;
    // Connects with the generated certificate as a client certificate, so the server describes it
    // in the transport text.
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port_), "127.0.0.1", dir_.file("long.crt"),
                               dir_.file("long.key")))
        << client.error();
    const std::uint16_t id = newestConnection();
    std::string text;
    withConnection(id, [&](Connection& c) { text = c.transport->describe(); });
    EXPECT_EQ(text.rfind("(TCP SSL with Client Certificate:", 0), 0u) << text;
    EXPECT_NE(text.find("tavlink-long"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
    // The text is cut to exactly 1023 bytes, yet still ends with the closing parenthesis.
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.find_first_of("\r\n\t"), std::string::npos);
}

}  // namespace
}  // namespace tavlink
