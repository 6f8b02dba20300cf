// The daemon over loopback: hello, echo, framing both ways, bad frames,
// pings, time-out and keep-alive, shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <lz4.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "tests/support/daemon_process.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

// Message type codes, one byte each, written at offset 0 of the 33-byte header that rawMessage
// builds. Requests and their replies have different codes, so a reply is told apart from a stray
// ping (kPing) by its type alone.
constexpr std::uint8_t kHello = 0, kServerInfo = 1, kEcho = 2, kEmpty = 10, kEmptyReply = 11, kPing = 12,
                       kKeepAlive = 15, kEchoReply = 17, kZeroStatus = 33, kZeroStatusReply = 34;

// Lays out v least significant byte first, so le32(0x01020304) gives {4, 3, 2, 1}. Each cast keeps
// only the low eight bits of the shifted value.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// a is taken by value, so the caller's vector is left unchanged, and the returned copy carries b
// appended after a's bytes.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 33-byte header with the given payload length, and that many payload bytes.
std::vector<std::uint8_t> rawMessage(std::uint8_t type, std::uint32_t payloadLength, std::size_t payloadBytes) {
    // The header starts as 33 zero bytes, so every field not set below (context, device address,
    // reserved) reads as zero.
    std::vector<std::uint8_t> m(33, 0);
    m[0] = type;
    auto length = le32(payloadLength);
    // The announced payload length goes into header bytes 29..32 in little-endian order.
    std::copy(length.begin(), length.end(), m.begin() + 29);
    // payloadBytes is independent of payloadLength, so inconsistent messages can be built. For
    // example, rawMessage(kEcho, 1000, 4) is 37 bytes long but claims a 1000-byte payload; the
    // padding bytes are 0x5a.
    m.resize(33 + payloadBytes, 0x5a);
    return m;
}


// A nonzero context keeps the request from looking like an all-zero message. The result is true
// only when a kEchoReply arrives, so a server that reads the echo but drops it counts as failing.
bool echoWorks(ProtocolClient& client) {
    ClientMessage echo = ClientMessage::of(kEcho);
    echo.context = {11, 22, 33, 44, 55};
    return client.send(echo) && client.receiveType(kEchoReply).has_value();
}

bool connectAndHello(ProtocolClient& client, const TestServer& server, const std::string& clientId = "client",
                     const std::string& host = "host") {
    // The && short-circuits, so hello is never attempted on a socket that failed to connect.
    return client.connect(server.port()) && client.hello(clientId, host).has_value();
}

// Clients connected to the server, each answered once; none when one was not.
std::vector<std::unique_ptr<ProtocolClient>> answeredClients(const TestServer& server, int count) {
    // Returns the empty vector on the first failure, which destroys any clients already connected.
    // Callers check the size instead of getting a partial list.
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<ProtocolClient>();
        if (!client->connect(server.port()) || !echoWorks(*client)) return {};
        clients.push_back(std::move(client));
    }
    return clients;
}

// SIGTERM ends the server with status 0.
::testing::AssertionResult stopsCleanly(TestServer& server) {
    // The server counts as stopped cleanly only when it exited normally with status 0. Ending on a
    // signal or with any other status fails the check, and the failure message carries the server
    // log.
    const ExitInfo exit = server.stop();
    if (exit.exited && exit.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exited " << exit.exited << ", status " << exit.status << ", signal "
                                         << exit.signal << "\n" << server.log();
}

// The client is answered still, and the log holds no removal line like `removal`.
::testing::AssertionResult keptAndAnswered(ProtocolClient& client, const TestServer& server,
                                           const std::string& removal) {
    // The echo runs before the log check, so a connection that is still being removed shows up as
    // an unanswered echo rather than slipping through.
    if (!echoWorks(client)) return ::testing::AssertionFailure() << "its echo went unanswered\n" << server.log();
    if (server.countInLog(removal) != 0) {
        return ::testing::AssertionFailure() << "the log holds \"" << removal << "\"\n" << server.log();
    }
    return ::testing::AssertionSuccess();
}

TEST(ConnectionE2e, HelloAnswersServerInfoFieldByField) {
    // base58 of the 16 bytes 00..0f and of 0x01020304.
    Settings settings{{"ServerName", "Hub $SERIAL$"},
                      {"Hostname", "box"},
                      {"Farlink", "1"},
                      {"FarlinkId", "12drXXUifSrRnXLGbXg8E"},
                      {"FarlinkPin", "2VfUX"}};
    // The fixed hardware id is what replaces $SERIAL$ in ServerName, and it is the value expected
    // at payload offsets 1 and 129 below.
    TestServer server(settings, TestServer::fixedHardwareId());
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ClientMessage hello = ClientMessage::of(kHello, helloPayload("alice", "laptop", {5, 6, 0}));
    hello.context = {1, 2, 3, 4, 5};
    hello.deviceAddress = 77;
    hello.reserved = 0xdeadbeef;
    ASSERT_TRUE(client.send(hello));
    auto info = client.receiveType(kServerInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->reserved, 0u);
    EXPECT_EQ(info->context, (std::array<std::uint32_t, 5>{1, 2, 3, 4, 5}));
    EXPECT_EQ(info->deviceAddress, 77u);
    // The payload has a fixed 724-byte layout. Each field is checked at its own offset: the name
    // in 1..128, the hardware id in 129..165, the uuid in 168..183, the hostname in 188..443, the
    // interface name in 444..699, and the Farlink bytes from 700 on.
    ASSERT_EQ(info->payload.size(), 724u);
    const auto& p = info->payload;
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(info->payloadText(1, 128), std::string("Hub ") + TestServer::kFixedHardwareId);
    EXPECT_EQ(info->payloadText(129, 37), TestServer::kFixedHardwareId);
    EXPECT_EQ(p[166], 0);
    EXPECT_EQ(p[167], 0);
    bool uuidSet = false;
    // Only requires some nonzero byte among the 16, since the uuid's value is not predictable.
    for (int i = 168; i < 184; ++i) uuidSet |= p[i] != 0;
    EXPECT_TRUE(uuidSet);
    EXPECT_EQ(p[184], 4);
    EXPECT_EQ(p[185], 7);
    EXPECT_EQ(p[186], 7);
    EXPECT_EQ(p[187], 0);
    EXPECT_EQ(info->payloadText(188, 256), "box");
    // The 256-byte text field at 444 should read lo, which matches a client that reached the
    // server over loopback.
    EXPECT_EQ(info->payloadText(444, 256), "lo");
    EXPECT_EQ(p[700], 1);
    EXPECT_EQ(p[701], 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[702 + i], i) << i;
    EXPECT_EQ((std::vector<std::uint8_t>(p.begin() + 718, p.begin() + 722)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(p[722], 0);
    EXPECT_EQ(p[723], 0);

    // A second hello gets the same connection uuid.
    auto again = client.hello();
    ASSERT_TRUE(again);
    // Compares the uuid bytes of both server infos: a second hello on the same connection must not
    // mint a new uuid.
    EXPECT_TRUE(std::equal(p.begin() + 168, p.begin() + 184, again->payload.begin() + 168));
}

TEST(ConnectionE2e, SimpleRequestsAnswerWithTheirHeaders) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server.port()));
    struct Case {
        std::uint8_t request, reply;
        bool echoesContext;
        std::size_t replyPayload;
    };
    // The three request kinds differ in what they reflect. Echo returns context and device address
    // with no payload. The empty request answers with an all-zero header. The zero-status request
    // echoes the header and returns 12 zero bytes.
    for (Case c : {Case{kEcho, kEchoReply, true, 0}, Case{kEmpty, kEmptyReply, false, 0},
                   Case{kZeroStatus, kZeroStatusReply, true, 12}}) {
        ClientMessage request = ClientMessage::of(c.request, {9, 9, 9});
        request.context = {0x01010101, 2, 3, 4, 0xffffffff};
        request.deviceAddress = 1234;
        request.reserved = 5;
        ASSERT_TRUE(client.send(request));
        auto reply = client.receiveType(c.reply);
        ASSERT_TRUE(reply) << int(c.request);
        EXPECT_EQ(reply->reserved, 0u);
        // The all-ones and mixed context words make a partial or byte-swapped echo detectable.
        std::array<std::uint32_t, 5> context = c.echoesContext ? request.context : std::array<std::uint32_t, 5>{};
        EXPECT_EQ(reply->context, context);
        EXPECT_EQ(reply->deviceAddress, c.echoesContext ? 1234u : 0u);
        EXPECT_EQ(reply->payload, std::vector<std::uint8_t>(c.replyPayload, 0));
    }
}

TEST(ConnectionE2e, CompressedAndPlainFramesBothWays) {
    struct Case {
        const char* compressionLimit;
        bool serverInfoCompressed;
    };
    // The server info frame is 757 bytes. It is compressed under limits 384 and 756 but not under
    // 757, so a message is compressed only when it is strictly larger than CompressionLimit.
    for (Case c : {Case{"384", true}, Case{"756", true}, Case{"757", false}}) {
        TestServer server(Settings{{"CompressionLimit", c.compressionLimit}});
        ASSERT_TRUE(server.started()) << server.log();
        ProtocolClient client;
        ASSERT_TRUE(client.connect(server.port()));
        // The server info is 757 bytes, mostly zeros.
        ASSERT_TRUE(client.send(ClientMessage::of(kHello, helloPayload("c", "h", {5, 6, 0})), Compression::Always));
        auto info = client.receiveType(kServerInfo);
        ASSERT_TRUE(info) << c.compressionLimit;
        EXPECT_EQ(info->compressed, c.serverInfoCompressed) << c.compressionLimit;
        EXPECT_EQ(info->payload.size(), 724u);

        // A compressed request with a large payload, and a plain one.
        ClientMessage echo = ClientMessage::of(kEcho, std::vector<std::uint8_t>(100000, 7));
        echo.context = {5, 4, 3, 2, 1};
        // The same 100000-byte echo goes once compressed and once plain. The reply to each carries
        // no payload, so it stays below every limit tried and arrives uncompressed.
        ASSERT_TRUE(client.send(echo, Compression::Always));
        ASSERT_TRUE(client.send(echo, Compression::Never));
        for (int i = 0; i < 2; ++i) {
            auto reply = client.receiveType(kEchoReply);
            ASSERT_TRUE(reply);
            EXPECT_FALSE(reply->compressed);
            EXPECT_EQ(reply->context, echo.context);
        }
    }
}

TEST(ConnectionE2e, BadFramesStopOnlyTheirConnection) {
    // The header announces a 131-byte payload followed by helloPayload. The helper is then
    // compressed as one block, so the short-decoding case below is built from a frame that is
    // valid in itself.
    auto helloBytes = concat(rawMessage(kHello, 131, 0), helloPayload("x", "y", {5, 6, 0}));
    auto shortened = test::lz4Block(helloBytes);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        const char* logLine;
    };
    // A frame starts with two little-endian sizes, compressed then uncompressed, and a compressed
    // size of 0 means the bytes follow plain. 52428801 is one byte over the 52428800 announced in
    // the next test, and the log line names both sizes.
    std::vector<Case> cases{
        {"compressed size over the limit", concat(le32(52428801), le32(100)), "Error received message is too big (comp=52428801, uncomp=100)"},
        {"uncompressed size over the limit", concat(le32(0), le32(52428801)), "Error received message is too big (comp=0, uncomp=52428801)"},
        {"block that does not decode", concat(concat(le32(6), le32(200)), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
         "Error decompressing message"},
        {"block that decodes short", concat(concat(le32(static_cast<std::uint32_t>(shortened.size())),
                                                   le32(static_cast<std::uint32_t>(helloBytes.size() + 10))),
                                            shortened),
         "Error decompressing message"},
        {"size below a header", concat(concat(le32(0), le32(20)), std::vector<std::uint8_t>(20, 0)),
         "Error received message is inconsistent (comp=0, uncomp=20)"},
        {"payload length disagreeing", concat(concat(le32(0), le32(33 + 4)), rawMessage(kEcho, 1000, 4)),
         "Error received message is inconsistent (comp=0, uncomp=37)"},
    };
    // The short PingTimeout makes each broken connection end by time-out within seconds, so the
    // test waits on those removals rather than on a close.
    TestServer server(Settings{{"PingInterval", "1"}, {"PingTimeout", "2"}});
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient healthy;
    ASSERT_TRUE(connectAndHello(healthy, server));
    std::atomic<bool> done{false};
    // healthy sends a keep-alive every 200 ms, well inside the 2-second time-out, so only the bad
    // connections time out. The main thread leaves healthy alone until this thread is joined.
    std::thread keepAlive([&] {
        while (!done) {
            healthy.send(ClientMessage::of(kKeepAlive));
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<std::unique_ptr<ProtocolClient>> bad;
    for (const Case& c : cases) {
        bad.push_back(std::make_unique<ProtocolClient>());
        ASSERT_TRUE(bad.back()->connect(server.port())) << c.name;
        ASSERT_TRUE(bad.back()->sendRaw(c.frame)) << c.name;
        // Each bad frame is sent and its log line awaited before the next client connects, so each
        // error is tied to its own case.
        EXPECT_TRUE(server.waitForLog(c.logLine)) << c.name << "\n" << server.log();
    }
    // Not served any more: no echo answer, and each is timed out and closed.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The send result is ignored because the server may already have stopped reading this
        // socket; what matters is that no reply comes back within 300 ms.
        bad[i]->send(ClientMessage::of(kEcho));
        EXPECT_FALSE(bad[i]->receiveType(kEchoReply, 300ms)) << cases[i].name;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(bad[i]->waitForClose()) << cases[i].name;
    done = true;
    keepAlive.join();
    EXPECT_TRUE(echoWorks(healthy));
    EXPECT_TRUE(server.waitForCount("successfully removed (reason:timeout)", cases.size())) << server.log();
}

TEST(ConnectionE2e, AnnouncedSizesReserveNoMemoryBeforeTheBytesArrive) {
    TestServer server(Settings{{"PingTimeout", "60"}});
    ASSERT_TRUE(server.started()) << server.log();
    auto rss = [&] { return procStatusField(server.process().pid(), "VmRSS"); };
    // Said hello, so the eight that never do cannot push it out of the pool before hello.
    ProtocolClient probe;
    ASSERT_TRUE(connectAndHello(probe, server));
    ASSERT_TRUE(echoWorks(probe));
    long before = rss();
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < 8; ++i) {
        auto client = std::make_unique<ProtocolClient>();
        ASSERT_TRUE(client->connect(server.port()));
        // 50 MiB announced plain, 50 MiB announced from a tiny block; a few bytes follow.
        auto frame = i % 2 ? concat(le32(0), le32(52428800)) : concat(le32(1000000), le32(52428800));
        // The header claims 52428800 - 33 payload bytes, so header plus payload equals the
        // announced uncompressed size. Only 100 payload bytes are ever sent.
        ASSERT_TRUE(client->sendRaw(concat(frame, rawMessage(kEcho, 52428800 - 33, 100))));
        clients.push_back(std::move(client));
    }
    ASSERT_TRUE(echoWorks(probe));  // every announcement has been read by now
    std::this_thread::sleep_for(300ms);
    // The eight announcements add up to 400 MiB, and the bound of 65536 kB is less than two of
    // them. If memory were reserved when a size is announced, the check would fail.
    EXPECT_LT(rss() - before, 64 * 1024) << "kB grown";
}

TEST(ConnectionE2e, UnhandledTypesAreDroppedUnanswered) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Types 1 and 17 are server-to-client codes, and 3, 100 and 255 are not handled. Each is sent
    // with a payload, and none may draw a reply or end the connection.
    for (std::uint8_t type : {3, 1, 17, 100, 255}) ASSERT_TRUE(client.send(ClientMessage::of(type, {1, 2, 3})));
    ClientMessage echo = ClientMessage::of(kEcho);
    echo.context = {42, 0, 0, 0, 0};
    ASSERT_TRUE(client.send(echo));
    while (true) {
        auto m = client.receive();
        ASSERT_TRUE(m);
        // Pings can arrive at any time, so they are skipped. The first other message must be the
        // echo reply carrying context 42, which shows that none of the five types before it was
        // answered.
        if (m->type == kPing) continue;
        EXPECT_EQ(m->type, kEchoReply);
        EXPECT_EQ(m->context[0], 42u);
        break;
    }
}

TEST(ConnectionE2e, PingsArriveEveryPingInterval) {
    TestServer server(Settings{{"PingInterval", "1"}, {"PingTimeout", "60"}});
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server.port()));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        auto ping = client.receiveType(kPing);
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->context, (std::array<std::uint32_t, 5>{}));
        EXPECT_EQ(ping->deviceAddress, 0u);
        ASSERT_EQ(ping->payload.size(), 4u);
        // The 4-byte ping payload holds a seconds clock, and it must lie within 5 seconds of the
        // test's own time(nullptr).
        long long now = static_cast<long long>(std::time(nullptr));
        EXPECT_LE(std::llabs(now - static_cast<long long>(ping->payloadU32(0))), 5);
    }
    // Three pings one second apart cannot come in under about two seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST(ConnectionE2e, SilentClientIsRemovedAfterPingTimeoutWhileKeepAliveKeepsAnother) {
    // lively connects first, so it is connection 1 and silent is connection 2. The log checks
    // below depend on that order.
    TestServer server(Settings{{"PingInterval", "1"}, {"PingTimeout", "3"}});
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient lively, silent;
    ASSERT_TRUE(connectAndHello(lively, server));
    ASSERT_TRUE(connectAndHello(silent, server));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool removed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(lively.send(ClientMessage::of(kKeepAlive)));
        // The loop sends a keep-alive every 500 ms, well under the 3-second time-out, and stops
        // once silent's time-out removal is logged, or after 60 s.
        if (server.countInLog("Connection 2 successfully removed (reason:timeout)") == 1) {
            removed = true;
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(removed) << server.log();
    EXPECT_TRUE(silent.waitForClose());
    // The kept client outlives another full time-out.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(lively.send(ClientMessage::of(kKeepAlive)));
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(keptAndAnswered(lively, server, "Connection 1 successfully removed"));
}

TEST(ConnectionE2e, EveryReceivedByteKeepsTheConnectionAlive) {
    TestServer server(Settings{{"PingInterval", "1"}, {"PingTimeout", "2"}});
    ASSERT_TRUE(server.started()) << server.log();
    // Both say hello first: what is measured is the ping time-out alone, not
    // the deadline of a client that never says hello, which the slow frame
    // would come close to.
    // One answers each ping with an echo and never sends a keep-alive.
    ProtocolClient answering;
    ASSERT_TRUE(connectAndHello(answering, server, "answering", "h"));
    // One sends a single frame slowly, over more than the time-out.
    ProtocolClient slow;
    ASSERT_TRUE(connectAndHello(slow, server, "slow", "h"));
    auto frame = encodeFrame(ClientMessage::of(kEcho, std::vector<std::uint8_t>(900000, 7)), Compression::Never);
    // The +1 keeps the piece count at ten or fewer, with the last piece shorter. Ten pieces 450 ms
    // apart take about 4.5 s, more than twice the 2-second time-out, so slow survives only if each
    // partial read counts as a sign of life.
    const std::size_t piece = frame.size() / 10 + 1;
    for (std::size_t at = 0; at < frame.size(); at += piece) {
        auto end = frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + piece));
        ASSERT_TRUE(slow.sendRaw(std::vector<std::uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at), end)));
        auto until = std::chrono::steady_clock::now() + 450ms;
        while (std::chrono::steady_clock::now() < until) {
            // Polling in 50 ms steps lets answering reply to each ping with an echo while the slow
            // frame is still being fed in.
            auto message = answering.receive(50ms);
            if (message && message->type == kPing) {
                ASSERT_TRUE(answering.send(ClientMessage::of(kEcho)));
            }
        }
    }
    EXPECT_TRUE(slow.receiveType(kEchoReply)) << server.log();
    // The log must hold no removal at all, so neither the slow sender nor the ping answerer timed
    // out.
    EXPECT_TRUE(keptAndAnswered(answering, server, "successfully removed"));
}

TEST(ConnectionE2e, ClientThatStopsReadingIsStillRemoved) {
    TestServer server(Settings{{"PingInterval", "1"}, {"PingTimeout", "3"}});
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server.port()));
    int small = 4096;
    // A 4096-byte receive buffer makes the server's unread replies fill the socket after only a
    // few server infos.
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // Hello after hello, never reading: the server's sender blocks on a full socket.
    std::vector<std::uint8_t> batch;
    auto hello = encodeFrame(ClientMessage::of(kHello, helloPayload("x", "y", {5, 6, 0})), Compression::Never);
    // 2000 hellos back to back, each of which asks for a server info. Because the client never
    // reads, the server's writes block.
    for (int i = 0; i < 2000; ++i) batch.insert(batch.end(), hello.begin(), hello.end());
    timeval limit{5, 0};
    // The 5-second send time-out stops the client itself from blocking forever once the server
    // stops reading. For that reason sendRaw's result is not checked.
    setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    client.sendRaw(batch);
    // Even though its sender is stuck on a full socket, the connection must still be removed by
    // time-out within 60 s.
    EXPECT_TRUE(server.waitForLog("Connection 1 successfully removed (reason:timeout)", 60s)) << server.log();
    ProtocolClient other;
    ASSERT_TRUE(other.connect(server.port()));
    // A new connection is still served afterwards, so the blocked sender did not hold up the rest
    // of the server.
    EXPECT_TRUE(echoWorks(other));
}

TEST(ConnectionE2e, SigtermDisconnectsEveryClient) {
    TestServer server(Settings{{"PingTimeout", "60"}});
    ASSERT_TRUE(server.started()) << server.log();
    // PingTimeout 60 keeps all three alive until the stop, so shutdown is the only reason they are
    // removed.
    auto clients = answeredClients(server, 3);
    ASSERT_EQ(clients.size(), 3u) << server.log();
    EXPECT_TRUE(stopsCleanly(server));
    // Connection ids follow connect order, 1 to 3. Each must be removed exactly once, with the
    // shutdown reason.
    for (int id = 1; id <= 3; ++id) {
        EXPECT_EQ(server.countInLog("Connection " + std::to_string(id) +
                                    " successfully removed (reason:server shutdown)"),
                  1u)
            << server.log();
    }
    for (auto& client : clients) EXPECT_TRUE(client->waitForClose(5s));
    std::string log = server.log();
    // Every shutdown removal must be logged before the final shutdown line.
    EXPECT_LT(log.find("reason:server shutdown"), log.find(">>> Shutdown <<<"));
}

TEST(ConnectionE2e, ConnectAndDisconnectHooksGetTheirPlaceholders) {
    TempDir out;
    std::string file = out.file("hooks.txt");
    TestServer server(Settings{{"PingInterval", "1"},
                               {"PingTimeout", "2"},
                               {"onClientConnect", "echo connect $ADDRESS$ $CLIENT_IP$ $ID$ $CONNECTION_ID$ >> " + file},
                               {"onClientDisconnect",
                                "echo disconnect $REASON$ $CLIENT_ID$ $CLIENT_IP$ $ID$ $CONNECTION_ID$ >> " + file}});
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient client;
    // The client id holds a quote and a semicolon. It must come out in the hook's output as text,
    // not run as shell code.
    ASSERT_TRUE(connectAndHello(client, server, "it's me; rm -rf x", "h"));
    client.close();
    // The two hooks run on threads of their own, in either order.
    ASSERT_TRUE(server.process().waitForFile(file, "disconnect")) << server.log();
    std::string text = readFile(file);
    // Waits up to 300 × 100 ms, 30 s, for both lines. The disconnect line can be in the file
    // before the connect line because the two hooks run separately.
    for (int i = 0; i < 300 && std::count(text.begin(), text.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(100ms);
        text = readFile(file);
    }
    EXPECT_NE(text.find("connect 127.0.0.1 127.0.0.1 1 1\n"), std::string::npos) << text;
    // Closing from the client side is reported with reason timeout, and the client id is printed
    // unchanged.
    EXPECT_NE(text.find("disconnect timeout it's me; rm -rf x 127.0.0.1 1 1\n"), std::string::npos) << text;
}

// The disconnect hooks of the clients that shutdown removes run on workers of
// their own: the daemon waits for them before it ends, so they never outlive
// what the exit tears down (each logs its line once its shell has ended).
TEST(ConnectionE2e, ShutdownWaitsForTheDisconnectHooksItRaised) {
    // Each hook sleeps a second and then exits with its connection id. The logged commands
    // therefore end in exit 1 and exit 2, one per client.
    TestServer server(Settings{{"PingTimeout", "60"}, {"onClientDisconnect", "sleep 1; exit $ID$"}});
    ASSERT_TRUE(server.started()) << server.log();
    auto clients = answeredClients(server, 2);
    ASSERT_EQ(clients.size(), 2u) << server.log();
    EXPECT_TRUE(stopsCleanly(server));
    const std::string log = server.log();
    const std::size_t end = log.find(">>> Shutdown <<<");
    // The end position is asserted first, so the checks below never compare against npos.
    ASSERT_NE(end, std::string::npos) << log;
    for (const char* hook : {"onClientDisconnect 'sleep 1; exit 1'", "onClientDisconnect 'sleep 1; exit 2'"}) {
        // Both hook lines come before the shutdown marker, so the daemon waited for each hook.
        EXPECT_LT(log.find(hook), end) << hook << "\n" << log;
    }
    EXPECT_EQ(log.find("detached workers still running"), std::string::npos) << log;
}

TEST(ConnectionE2e, ListenerThatCannotBindEndsStartWithFive) {
    TestServer first;
    ASSERT_TRUE(first.started()) << first.log();
    // The second server asks for the port the first already holds. It is only waited on, not
    // stopped, because it is expected to end by itself.
    TestServer second(Settings{{"TCPPort", std::to_string(first.port())}});
    ExitInfo exit = second.process().wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 5);
    EXPECT_NE(second.log().find("Error starting server"), std::string::npos) << second.log();
    // On Linux, errno 98 is EADDRINUSE.
    EXPECT_NE(second.log().find("Error 98 binding socket"), std::string::npos) << second.log();
}

}  // namespace
}  // namespace tavlink::test
