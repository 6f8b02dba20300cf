// What a client can make the daemon queue on its behalf, against the real
// daemon over loopback: use-device requests, device passwords and forwards
// to another client each have a bound, and none of them costs the shutdown,
// the other clients or the connection's own later requests their time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/wire/message_types.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace client_queue_bounds {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Before, the use-device requests of a flood all waited for the one thread
// that carries them out, and the shutdown's stop waited behind them (a
// minute and more, past the service unit's stop time-out).
TEST(ClientQueueBoundsE2e, UseDeviceFloodThenStopEndsTheDaemonAtOnce) {
    TestServer server(Settings{{"PingTimeout", "60"}});
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server.port()) && client.hello()) << server.log();
    std::vector<std::uint8_t> batch;
    for (std::uint32_t address = 0; address < 2048; ++address) {
        ClientMessage use = ClientMessage::of(kMsgUseDevice);
        use.deviceAddress = 1000 + address;  // no such device
        const auto frame = encodeFrame(use, Compression::Never);
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    client.floodUntil(batch, Clock::now() + 1s);
    const auto stopAt = Clock::now();
    server.process().signal(SIGTERM);
    const ExitInfo exit = server.process().wait(30s);
    const auto took = Clock::now() - stopAt;
    EXPECT_TRUE(exit.exited && exit.status == 0) << server.log();
    // Behind the flood the stop took a minute and more; a loaded machine may take seconds.
    EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                             << " ms\n"
                                             << server.log();
}

// Before, a connection kept one password per device address for any number
// of addresses, and each request scanned them all.
TEST(ClientQueueBoundsE2e, ManyDevicePasswordsKeepLittleAndCostLittle) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server.port()) && client.hello()) << server.log();
    const pid_t pid = server.process().pid();
    [[maybe_unused]] const long before = procStatusField(pid, "VmRSS");
    constexpr std::uint32_t kChunks = 10, kPerChunk = 10000;
    for (std::uint32_t chunk = 0; chunk < kChunks; ++chunk) {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t i = 0; i < kPerChunk; ++i) {
            // Long enough to be kept on the heap, as a real secret with a client id is.
            const std::string password = std::string(90, 'p') + std::to_string(chunk * kPerChunk + i);
            ClientMessage message = ClientMessage::of(kMsgSetDevicePassword, {password.begin(), password.end()});
            message.deviceAddress = chunk * kPerChunk + i + 1;
            const auto frame = encodeFrame(message, Compression::Never);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(client.sendRaw(bytes));
        // The echo is answered once the chunk's passwords are handled.
        ASSERT_TRUE(client.send(ClientMessage::of(kMsgEcho)));
        std::uint32_t stored = 0;
        while (auto reply = client.receive(60s)) {
            if (reply->type == kMsgDevicePasswordStored) ++stored;
            if (reply->type == kMsgEchoReply) break;
        }
        ASSERT_EQ(stored, kPerChunk) << "chunk " << chunk << "\n" << server.log();
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed blocks aside.
    const long after = procStatusField(pid, "VmRSS");
    EXPECT_LT(after - before, 6 * 1024) << "resident before " << before << " kB, after " << after << " kB";
#endif
}

struct ForwardClient {
    ProtocolClient client;
    std::vector<std::uint8_t> uuid;
    bool open(const TestServer& server) {
        if (!client.connect(server.port())) return false;
        auto info = client.hello();
        if (!info || info->payload.size() < 184) return false;
        uuid.assign(info->payload.begin() + 168, info->payload.begin() + 184);
        return true;
    }
};

// Before, a forwarded copy counted against the target's own bound on queued
// replies: another client forwarding faster than the target read got the
// target closed as "not reading".
TEST(ClientQueueBoundsE2e, ForwardsToASlowReaderNeverCloseIt) {
    // The target only reads: under a sanitizer the forwards outlast the default silence limit.
    TestServer server(Settings{{"PingTimeout", "120"}});
    ASSERT_TRUE(server.started()) << server.log();
    ForwardClient sender, target;
    ASSERT_TRUE(sender.open(server) && target.open(server)) << server.log();
    // Incompressible, so the copies hold their size on the target's link too.
    std::vector<std::uint8_t> payload = target.uuid;
    std::mt19937 random(7);
    payload.resize(4u << 20);
    for (std::size_t i = 16; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(random());
    const auto frame = encodeFrame(ClientMessage::of(kMsgForward, payload), Compression::Never);
    std::atomic<bool> sending{true};
    std::atomic<int> received{0};
    std::thread reader([&] {
        // About 4 MB a second while the forwards come.
        while (sending.load()) {
            if (target.client.receiveType(kMsgForward, 1s)) ++received;
            std::this_thread::sleep_for(1s);
        }
    });
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(sender.client.sendRaw(frame));
    // The sender's own requests are handled in order: an echo answered means all forwards were.
    ASSERT_TRUE(sender.client.send(ClientMessage::of(kMsgEcho)));
    ASSERT_TRUE(sender.client.receiveType(kMsgEchoReply, 60s)) << server.log();
    std::this_thread::sleep_for(1s);
    sending = false;
    reader.join();
    ASSERT_TRUE(target.client.send(ClientMessage::of(kMsgEcho)));
    while (auto message = target.client.receive(30s)) {
        if (message->type == kMsgForward) ++received;
        if (message->type == kMsgEchoReply) break;
    }
    EXPECT_GT(received.load(), 0);
    EXPECT_EQ(server.countInLog("is not reading"), 0u) << server.log();
    ASSERT_TRUE(target.client.send(ClientMessage::of(kMsgEcho)));
    EXPECT_TRUE(target.client.receiveType(kMsgEchoReply, 10s)) << server.log();
}

}  // namespace
}  // namespace client_queue_bounds
}  // namespace tavlink::test
