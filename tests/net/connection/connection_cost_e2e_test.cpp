// What one connection may cost the daemon, whatever its client does: the
// memory its unread replies hold, the slot it keeps while it half-closes,
// trickles bytes or never says hello. The real daemon runs in a network
// namespace of its own, so clients come from many loopback source addresses.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "net/wire/message_types.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace connection_cost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBystander = "127.0.0.250";

std::string attackerAddress(int index) { return "127.0.0." + std::to_string(2 + index); }

// True once the server has ended the stream (whatever it sent before).
bool endedByServer(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char chunk[4096];
    do {
        pollfd entry{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 100))) != 1) continue;
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    } while (Clock::now() < deadline);
    return false;
}

class ConnectionCostE2e : public NamespacedDaemonTest {
protected:
    // A fresh client from an address no attack uses says hello and gets an echo answered.
    // The wait is long because under user-mode emulation the daemon accepts only
    // a few connections a second: the bystander's connect may still sit behind
    // the attack's unaccepted ones in the listen queue.
    bool bystanderServed() {
        auto client = connectFrom(kBystander);
        return client && client->send(ClientMessage::of(kMsgHello, helloPayload("b", "h", {5, 6, 0}))) &&
               client->receiveType(kMsgServerInfo, 60s) && client->send(ClientMessage::of(kMsgEcho)) &&
               client->receiveType(kMsgEchoReply, 20s).has_value();
    }
};

TEST_F(ConnectionCostE2e, ClientThatNeverReadsIsClosedBeforeItsRepliesHoldMoreThanTheBound) {
    start({{"PingTimeout", "120"}});
    const pid_t pid = server_->process().pid();
    [[maybe_unused]] const long residentBefore = procStatusField(pid, "VmRSS");
    auto reader = connectFrom("127.0.0.2");
    ASSERT_TRUE(reader && reader->hello());
    timeval limit{10, 0};
    ::setsockopt(reader->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    // Echo requests without a payload: each reply is 41 bytes on the wire but
    // several times that in memory while it waits.
    std::vector<std::uint8_t> batch;
    const auto echo = encodeFrame(ClientMessage::of(kMsgEcho), Compression::Never);
    for (int i = 0; i < 20000; ++i) batch.insert(batch.end(), echo.begin(), echo.end());
    std::size_t sent = 0;
    while (sent < (120u << 20) && reader->sendRaw(batch)) sent += batch.size();
    ASSERT_TRUE(server_->waitForLog("is not reading", 60s)) << sent << " bytes sent\n" << server_->log();
    EXPECT_TRUE(endedByServer(reader->fd(), 30s));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators hold far more per allocation than the bound counts.
    const long peakKb = procStatusField(pid, "VmHWM");
    const long boundKb = 80 * 1024;
    EXPECT_LT(peakKb - residentBefore, boundKb + 48 * 1024)
        << "resident before " << residentBefore << " kB, peak " << peakKb << " kB";
#endif
    EXPECT_TRUE(bystanderServed()) << server_->log();
}


// Before, the requests waiting for a connection's dispatcher were counted by
// their size on the wire (a 41-byte echo holds several times that) and
// nothing bounded them for the whole process: 64 clients made the daemon
// hold gigabytes. Each client's dispatcher is kept busy by a hook first, so
// every echo waits for it.
TEST_F(ConnectionCostE2e, PipelinedEchoesOfManyClientsStayWithinTheReceiveBudget) {
    start({{"PingTimeout", "120"}, {"OnDeviceUnignore", "sleep 4"}});
    const pid_t pid = server_->process().pid();
    [[maybe_unused]] const long residentBefore = procStatusField(pid, "VmRSS");
    constexpr int kAddresses = 8, kPerAddress = 8;
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int a = 0; a < kAddresses; ++a) {
        for (int i = 0; i < kPerAddress; ++i) {
            auto client = connectFrom(attackerAddress(a));
            ASSERT_TRUE(client && client->hello()) << server_->log();
            clients.push_back(std::move(client));
        }
    }
    for (auto& client : clients) ASSERT_TRUE(client->send(ClientMessage::of(kMsgUnignoreDevice, {'x', 0})));
    std::vector<std::uint8_t> batch;
    // The payload is not read: it only makes each request hold more.
    const auto echo = encodeFrame(ClientMessage::of(kMsgEcho, std::vector<std::uint8_t>(16384, 7)), Compression::Never);
    for (int i = 0; i < 16; ++i) batch.insert(batch.end(), echo.begin(), echo.end());
    const auto deadline = Clock::now() + 2500ms;
    std::vector<std::thread> senders;
    for (auto& client : clients) senders.emplace_back([&, c = client.get()] { c->floodUntil(batch, deadline); });
    std::this_thread::sleep_for(1s);
    const bool servedDuring = bystanderServed();
    for (auto& sender : senders) sender.join();
    EXPECT_TRUE(servedDuring) << server_->log();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators hold far more per allocation than the budget counts, and an
    // emulator's resident figure holds its own translated code and threads beside the daemon's.
    if (sizeof(TAVLINK_EMULATOR) == 1) {
        const long peakKb = procStatusField(pid, "VmHWM");
        const long budgetKb = 128 * 1024;  // on this host's memory
        EXPECT_LT(peakKb - residentBefore, budgetKb + 64 * 1024)
            << "resident before " << residentBefore << " kB, peak " << peakKb << " kB";
    }
#endif
    EXPECT_TRUE(bystanderServed()) << server_->log();
}

// One way of holding slots cheaply, run from `addresses` source addresses.
struct SlotAttack {
    const char* name;
    int addresses;
    int perAddress;  // connections each address opens at once
    int rounds;
};

class SlotAttacks : public ConnectionCostE2e, public ::testing::WithParamInterface<SlotAttack> {
protected:
    // Opens each round's connections from every address at once and runs
    // `each` on every one that the server took.
    std::vector<std::unique_ptr<ProtocolClient>> openRound(const SlotAttack& attack,
                                                           const std::function<void(ProtocolClient&)>& each) {
        std::vector<std::unique_ptr<ProtocolClient>> clients(
            static_cast<std::size_t>(attack.addresses * attack.perAddress));
        std::vector<std::thread> workers;
        for (int a = 0; a < attack.addresses; ++a) {
            workers.emplace_back([&, a] {
                for (int i = 0; i < attack.perAddress; ++i) {
                    auto client = connectFrom(attackerAddress(a));
                    if (!client) continue;
                    each(*client);
                    clients[static_cast<std::size_t>(a * attack.perAddress + i)] = std::move(client);
                }
            });
        }
        for (auto& worker : workers) worker.join();
        return clients;
    }
};

// Connect, say hello, end the stream, keep the socket: before, such a
// connection stopped counting against its address but kept its place in all
// until the time-out, so a few rounds filled every slot.
TEST_P(SlotAttacks, HalfClosedConnectionsGoOnceAnsweredAndOthersAreServed) {
    const SlotAttack attack = GetParam();
    // Only the end of the stream may end them within the test's time.
    start({{"PingTimeout", "300"}});
    const auto hello = encodeFrame(ClientMessage::of(kMsgHello, helloPayload("x", "y", {5, 6, 0})), Compression::Never);
    std::vector<std::unique_ptr<ProtocolClient>> kept;
    for (int round = 0; round < attack.rounds; ++round) {
        auto clients = openRound(attack, [&](ProtocolClient& client) {
            client.sendRaw(hello);
            ::shutdown(client.fd(), SHUT_WR);
        });
        // Each is answered, then removed: the stream ends from the server's side too. An emulated
        // daemon on a loaded machine takes tens of seconds for a round.
        const auto deadline = Clock::now() + 90s;
        for (auto& client : clients) {
            if (!client) continue;
            const auto left = std::max(Clock::duration(0), deadline - Clock::now());
            EXPECT_TRUE(endedByServer(client->fd(), std::chrono::duration_cast<std::chrono::milliseconds>(left)))
                << "round " << round;
        }
        for (auto& client : clients) kept.push_back(std::move(client));
        if (round == attack.rounds / 2) {
            EXPECT_TRUE(bystanderServed()) << server_->log();
        }
    }
    EXPECT_TRUE(bystanderServed()) << server_->log();
}

// One byte every half second into a frame, after hello: every byte is a sign
// of life, so before, such a connection was never removed.
TEST_P(SlotAttacks, FramesSlowerThanTheFloorEndTheirConnection) {
    const SlotAttack attack = GetParam();
    start({{"PingInterval", "1"}, {"PingTimeout", "2"}});
    auto clients = openRound(attack, [](ProtocolClient& client) {
        client.hello();
        const auto frame =
            encodeFrame(ClientMessage::of(kMsgEcho, std::vector<std::uint8_t>(60000, 1)), Compression::Never);
        client.sendRaw(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 40));
    });
    std::size_t open = 0;
    for (auto& client : clients) open += client ? 1 : 0;
    ASSERT_GT(open, 0u);
    const auto deadline = Clock::now() + 20s;
    std::size_t ended = 0;
    bool servedMeanwhile = false;
    while (ended < open && Clock::now() < deadline) {
        ended = 0;
        for (auto& client : clients) {
            if (!client) continue;
            const std::vector<std::uint8_t> byte{1};
            if (!client->sendRaw(byte) || endedByServer(client->fd(), 0ms)) ++ended;
        }
        if (!servedMeanwhile) servedMeanwhile = bystanderServed();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(ended, open) << server_->log();
    EXPECT_TRUE(servedMeanwhile) << server_->log();
    EXPECT_GT(server_->countInLog("sends a frame slower than 1024 bytes a second"), 0u);
    EXPECT_TRUE(bystanderServed()) << server_->log();
}

// Keep-alives without ever saying hello: before, such connections held their
// slots for as long as they liked, and from 16 addresses all of them.
TEST_P(SlotAttacks, ConnectionsThatNeverSayHelloAreBoundedAndRemoved) {
    const SlotAttack attack = GetParam();
    start({{"PingTimeout", "60"}});
    const auto keepAlive = encodeFrame(ClientMessage::of(kMsgKeepAlive), Compression::Never);
    auto clients = openRound(attack, [&](ProtocolClient& client) { client.sendRaw(keepAlive); });
    EXPECT_TRUE(bystanderServed()) << server_->log();
    const auto deadline = Clock::now() + 30s;
    bool allEnded = false;
    while (!allEnded && Clock::now() < deadline) {
        allEnded = true;
        for (auto& client : clients) {
            if (client && client->sendRaw(keepAlive) && !endedByServer(client->fd(), 0ms)) allEnded = false;
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(allEnded) << server_->log();
    EXPECT_GT(server_->countInLog("sent no hello within 5 seconds"), 0u);
    EXPECT_TRUE(bystanderServed()) << server_->log();
}

INSTANTIATE_TEST_SUITE_P(Attacks, SlotAttacks,
                         ::testing::Values(SlotAttack{"OneAddress", 1, 32, 17}, SlotAttack{"SixteenAddresses", 16, 16, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A large frame on a slow link: every byte that arrives counts, so 20 kB/s
// for longer than the ping time-out keeps the connection.
TEST_F(ConnectionCostE2e, SlowLargeUploadIsAnswered) {
    // A sanitized daemon on a loaded machine may read a second or two late: the time-out leaves
    // room for that and the slow part still lasts more than twice as long.
    start({{"PingInterval", "1"}, {"PingTimeout", "3"}});
    auto client = connectFrom("127.0.0.2");
    ASSERT_TRUE(client && client->hello());
    const auto frame =
        encodeFrame(ClientMessage::of(kMsgEcho, std::vector<std::uint8_t>(3u << 20, 7)), Compression::Never);
    // 20 kB/s for 7 s, then the rest at once.
    std::size_t at = 0;
    const auto slowUntil = Clock::now() + 7s;
    while (Clock::now() < slowUntil) {
        ASSERT_TRUE(client->sendRaw(std::vector<std::uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                                              frame.begin() + static_cast<std::ptrdiff_t>(at + 1000))))
            << "after " << at << " bytes\n" << server_->log();
        at += 1000;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(client->sendRaw(std::vector<std::uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end())));
    EXPECT_TRUE(client->receiveType(kMsgEchoReply, 30s)) << server_->log();
    EXPECT_EQ(server_->countInLog("successfully removed"), 0u) << server_->log();
}

}  // namespace
}  // namespace connection_cost
}  // namespace tavlink::test
