// Floods from many loopback source addresses against the real daemon in a
// network namespace of its own: connections closed to make room count until
// they are gone, a newcomer from another source finds room when every slot is
// taken, and a client that says hello at once is never the one closed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/wire/message_types.h"
#include "runtime/limits.h"
#include "runtime/unique_fd.h"
#include "tests/support/build_speed.h"
#include "tests/support/connection_churn.h"
#include "tests/support/honest_uploads.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socket_address.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace connection_room {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a newcomer that says hello at once may wait for its answer, a
// generous figure for a loaded host: a newcomer is never kept waiting, so it
// is answered in well under a second. A sanitized daemon takes the pinning
// flood at a tenth of the speed.
constexpr auto kNewcomerWithin = kFullSpeed ? 2s : 20s;

class ConnectionRoomE2e : public NamespacedDaemonTest {
protected:
    // Connects, says hello and is answered; retried until the deadline.
    bool answeredBy(const std::string& source, Clock::duration within) {
        const auto deadline = Clock::now() + within;
        do {
            auto client = connectFrom(source);
            if (client && client->hello() && client->send(ClientMessage::of(kMsgEcho)) &&
                client->receiveType(kMsgEchoReply, 20s)) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        return false;
    }
    // What the daemon holds once idle, after one connection came and went
    // (the keep-alive timer and its remover start with the first).
    void settleIdle() {
        ASSERT_TRUE(answeredBy("127.0.0.250", 30s)) << server_->log();
        ASSERT_TRUE(server_->waitForLog("successfully removed")) << server_->log();
        std::this_thread::sleep_for(500ms);
        idleThreads_ = threadCount(server_->process().pid());
        idleDescriptors_ = openDescriptorCount(server_->process().pid());
    }

    // Every slot taken, by `sources` sources holding equal shares that said hello.
    void fillFromSources(int sources, std::vector<std::vector<std::unique_ptr<ProtocolClient>>>& held) {
        const int perSource = static_cast<int>(kMaxConnections) / sources;
        held.resize(static_cast<std::size_t>(sources));
        for (int s = 0; s < sources; ++s) {
            for (int i = 0; i < perSource; ++i) {
                auto client = connectFrom("127.0.0." + std::to_string(2 + s));
                ASSERT_TRUE(client && client->hello()) << s << "/" << i << "\n" << server_->log();
                held[s].push_back(std::move(client));
            }
        }
    }

    long idleThreads_ = 0;
    std::size_t idleDescriptors_ = 0;
};

// Before, a connection closed to make room stopped counting at once while its
// threads and socket lived on until removal reached it: a flood that reopened
// each closed connection piled up thousands of threads.
TEST_F(ConnectionRoomE2e, EvictionChurnFromThirtySourcesStaysWithinTheBounds) {
    start({{"PingTimeout", "60"}});
    settleIdle();
    const pid_t pid = server_->process().pid();
    // Threads and descriptors that come and go beside the connections' own
    // (a sanitizer's helpers, the descriptor accept holds before reserving).
    constexpr long kSlack = 8;
    const long mostThreads = 3 * static_cast<long>(kMaxConnections) + idleThreads_ + kSlack;
    const std::size_t mostDescriptors = kMaxConnections + idleDescriptors_ + kSlack;
    long peakThreads = 0;
    std::size_t peakDescriptors = 0;
    std::size_t reopened = 0;
    {
        ConnectionChurn churn(*network_, server_->port(), {loopbackSources(2, 30), 8});
        // A slowed daemon takes the flood at its own pace: the churn lasts until
        // the pool has turned over, within a deadline that only bounds a hang.
        const auto start = Clock::now();
        const auto least = start + (kFullSpeed ? 15s : 8s);
        const auto deadline = start + (kFullSpeed ? 60s : 120s);
        auto turnedOver = [&] {
            if (kEmulated) return true;
            return churn.opened() > 2 * 30 * 8u &&
                   server_->log().find("that had not said hello, to make room for new ones") != std::string::npos;
        };
        for (auto now = start; now < deadline && (now < least || !turnedOver()); now = Clock::now()) {
            peakThreads = std::max(peakThreads, threadCount(pid));
            peakDescriptors = std::max(peakDescriptors, openDescriptorCount(pid));
            std::this_thread::sleep_for(10ms);
        }
        reopened = churn.opened();
    }
    // The pool before hello was full and turned over. An emulated daemon takes
    // the connections slower than their hello deadline ends them, so its pool
    // never fills: there only the bounds are checked.
    if (!kEmulated) {
        EXPECT_GT(reopened, 2 * 30 * 8u);
        EXPECT_NE(server_->log().find("that had not said hello, to make room for new ones"), std::string::npos);
    }
    EXPECT_LE(peakThreads, mostThreads) << "idle " << idleThreads_;
    EXPECT_LE(peakDescriptors, mostDescriptors) << "idle " << idleDescriptors_;
    EXPECT_EQ(server_->countInLog("starting the threads"), 0u) << server_->log();
    EXPECT_TRUE(answeredBy("127.0.0.251", 60s)) << server_->log();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
}

// Before, with the pool before hello full of connections whose bytes were on
// their way in, the accept thread slept up to a second for each newcomer, and
// a frame that could never be a hello kept its place: about half of 20
// newcomers saying hello at once waited past two seconds.
TEST_F(ConnectionRoomE2e, NewcomersSayingHelloAreAnsweredBesideAPoolPinnedByFramesThatCannotBeHellos) {
    if (kEmulated)
        GTEST_SKIP() << "an emulated daemon takes the pinning flood slower than it is closed";
    struct Case {
        const char* name;
        bool budgetTaken;  // honest clients' uploads hold the whole large-body budget
    };
    for (const Case& c : {Case{"pinned pool", false}, Case{"pinned pool, large-body budget taken", true}}) {
        SCOPED_TRACE(c.name);
        // Half a gigabyte of uploads takes a sanitized daemon minutes.
        if (c.budgetTaken && !kFullSpeed) continue;
        constexpr int kNewcomers = 20;
        start({{"PingTimeout", "60"}});
        std::unique_ptr<HonestUploads> uploads;
        if (c.budgetTaken) {
            // One more than the largest budget's worth of largest bodies.
            const std::size_t uploaders = kFrameBodyCeiling / kLargestFrameBody + 1;
            std::vector<std::unique_ptr<ProtocolClient>> clients;
            for (std::size_t i = 0; i < uploaders; ++i) {
                clients.push_back(helloFrom("127.0.0." + std::to_string(200 + i)));
                ASSERT_TRUE(clients.back()) << i << "\n" << server_->log();
            }
            uploads = std::make_unique<HonestUploads>(std::move(clients));
            ASSERT_TRUE(uploads->stalled(500ms, 60s)) << server_->log();
        }
        std::vector<long> waitedMs(kNewcomers, -1);  // -1: not answered in time
        std::size_t pinned = 0;
        {
            // 24 sources of 8 connections each fill the pool before hello.
            ConnectionChurn pinning(*network_, server_->port(),
                                    {loopbackSources(2, 24), static_cast<int>(kMaxBeforeHelloPerAddress), startOfLargestFrame()});
            static_assert(24 * kMaxBeforeHelloPerAddress >= kMaxBeforeHello);
            std::this_thread::sleep_for(kHelloOnItsWay * 5);
            // 20 newcomers from other sources say hello at once, each retrying
            // (a full pool may refuse it a moment) until its deadline.
            std::vector<std::thread> newcomers;
            const auto hello =
                encodeFrame(ClientMessage::of(kMsgHello, helloPayload("new", "host", {5, 6, 0})), Compression::Never);
            for (int n = 0; n < kNewcomers; ++n) {
                network_->run([&, n] {
                    newcomers.emplace_back([&, n] {
                        const auto took =
                            helloUntilAnswered(server_->port(), "127.0.0." + std::to_string(100 + n), hello, kNewcomerWithin);
                        if (took) waitedMs[n] = static_cast<long>(took->count());
                    });
                });
            }
            for (std::thread& newcomer : newcomers) newcomer.join();
            pinned = pinning.opened();
        }
        uploads.reset();
        std::string waits;
        for (long ms : waitedMs) waits += std::to_string(ms) + " ";
        EXPECT_EQ(std::count(waitedMs.begin(), waitedMs.end(), -1), 0) << "ms waited: " << waits << "\n"
                                                                       << server_->log();
        EXPECT_GT(pinned, 24 * kMaxBeforeHelloPerAddress);
        ExitInfo exit = server_->stop();
        EXPECT_TRUE(exit.exited) << server_->log();
    }
}

// Before, nothing made room after hello: 16 sources holding 32 connections
// each kept every other client out.
TEST_F(ConnectionRoomE2e, SixteenFullSourcesMakeRoomForASeventeenthNewestFirst) {
    start({{"PingTimeout", "600"}});
    constexpr int kSources = 16;
    const int perSource = static_cast<int>(kMaxConnections) / kSources;
    std::vector<std::vector<std::unique_ptr<ProtocolClient>>> held;
    ASSERT_NO_FATAL_FAILURE(fillFromSources(kSources, held));
    // Every slot is taken: one more from a held source is refused.
    {
        auto refused = connectFrom("127.0.0.2");
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->hello());
    }
    // Newcomers from three other sources each get in, and stay served.
    std::vector<std::unique_ptr<ProtocolClient>> newcomers;
    for (int n = 0; n < 3; ++n) {
        std::unique_ptr<ProtocolClient> newcomer;
        const auto deadline = Clock::now() + 30s;
        while (!newcomer && Clock::now() < deadline) {
            auto client = connectFrom("127.0.0." + std::to_string(200 + n));
            if (client && client->hello()) newcomer = std::move(client);
        }
        ASSERT_TRUE(newcomer) << "newcomer " << n << "\n" << server_->log();
        newcomers.push_back(std::move(newcomer));
    }
    for (auto& newcomer : newcomers) {
        ASSERT_TRUE(newcomer->send(ClientMessage::of(kMsgEcho)));
        EXPECT_TRUE(newcomer->receiveType(kMsgEchoReply, 20s));
    }
    // Only the newest went: the first half of every source is still served.
    for (int s = 0; s < kSources; ++s) {
        for (int i = 0; i < perSource / 2; ++i) {
            ASSERT_TRUE(held[s][i]->send(ClientMessage::of(kMsgEcho)));
            EXPECT_TRUE(held[s][i]->receiveType(kMsgEchoReply, 20s)) << s << "/" << i;
        }
    }
    EXPECT_TRUE(server_->waitForLog("which holds at least two more than the newcomer's source")) << server_->log();
    held.clear();
    newcomers.clear();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
}

// Before, the pool before hello closed its oldest entry whatever it held: a
// burst whose hellos were in the sockets, not yet read, lost some of them.
TEST_F(ConnectionRoomE2e, ABurstThatSaysHelloAtOnceIsAllAnswered) {
    start({{"PingTimeout", "60"}});
    constexpr int kBurst = 24;
    const auto hello = encodeFrame(ClientMessage::of(kMsgHello, helloPayload("burst", "host", {5, 6, 0})),
                                   Compression::Never);
    // Several sources burst at once, so the daemon is as busy as a loaded host
    // makes it; each source's burst is past its pool before hello three times over.
    const int sources = kFullSpeed ? 6 : 3;
    const int rounds = kFullSpeed ? 3 : 2;
    for (int round = 0; round < rounds; ++round) {
        std::vector<int> answered(sources, 0);
        std::vector<std::thread> bursts;
        for (int s = 0; s < sources; ++s) {
            network_->run([&, s] {
                bursts.emplace_back([&, s] {
                    const std::string source = "127.0.0." + std::to_string(10 + round * sources + s);
                    std::vector<std::unique_ptr<ProtocolClient>> burst;
                    for (int i = 0; i < kBurst; ++i) {
                        auto client = std::make_unique<ProtocolClient>();
                        if (!client->connect(server_->port(), "127.0.0.1", source) || !client->sendRaw(hello)) break;
                        burst.push_back(std::move(client));
                    }
                    for (auto& client : burst) answered[s] += client->receiveType(kMsgServerInfo, 30s) ? 1 : 0;
                });
            });
        }
        for (std::thread& burst : bursts) burst.join();
        for (int s = 0; s < sources; ++s) EXPECT_EQ(answered[s], kBurst) << "round " << round << ", source " << s;
    }
    EXPECT_EQ(server_->log().find("that had not said hello"), std::string::npos) << server_->log();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
}

// Before, a hello read in pieces stopped counting as on its way in as soon
// as the receiver asked for its next bytes: a silent ninth connection of the
// source closed one of eight whose hellos were half there.
TEST_F(ConnectionRoomE2e, HellosArrivingInPiecesKeepTheirPlaceBeforeASilentNewcomer) {
    start({{"PingTimeout", "60"}});
    const auto hello = encodeFrame(ClientMessage::of(kMsgHello, helloPayload("pieces", "host", {5, 6, 0})),
                                   Compression::Never);
    std::vector<std::unique_ptr<ProtocolClient>> pieces;
    std::vector<std::size_t> sent;
    for (std::size_t i = 0; i < kMaxBeforeHelloPerAddress; ++i) {
        auto client = connectFrom("127.0.0.9");
        ASSERT_TRUE(client);
        // Four bytes of the prefix, or the whole hello but its last byte.
        const std::size_t part = i % 2 == 0 ? 4 : hello.size() - 1;
        ASSERT_TRUE(client->sendRaw({hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(part)}));
        pieces.push_back(std::move(client));
        sent.push_back(part);
    }
    // Past the moment in which any connection is left alone as too young.
    std::this_thread::sleep_for(kHelloOnItsWay * 3);
    auto silent = connectFrom("127.0.0.9");
    ASSERT_TRUE(silent);
    // The connect lines of one source are throttled: give the daemon a moment
    // to take the newcomer (a slow one only makes the test weaker, never fail).
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        ASSERT_TRUE(pieces[i]->sendRaw({hello.begin() + static_cast<std::ptrdiff_t>(sent[i]), hello.end()}));
        EXPECT_TRUE(pieces[i]->receiveType(kMsgServerInfo, 20s)) << i << "\n" << server_->log();
    }
    EXPECT_EQ(server_->log().find("that had not said hello"), std::string::npos) << server_->log();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
}

// Before, with every slot held by sources of one connection each, a newcomer
// from one more displaced the newest, which came back and displaced it in
// turn. Now nobody is swapped: the full listener leaves the newcomer in its
// backlog, and takes it once a slot comes back.
TEST_F(ConnectionRoomE2e, AmongEqualSourcesNobodyIsSwappedAndTheBacklogWaitsForRoom) {
    start({{"PingTimeout", "600"}});
    std::vector<std::unique_ptr<ProtocolClient>> held;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        const std::string source = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
        auto client = connectFrom(source);
        ASSERT_TRUE(client && client->hello()) << i << "\n" << server_->log();
        held.push_back(std::move(client));
    }
    auto newcomer = connectFrom("127.0.9.9");
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(newcomer->sendRaw(encodeFrame(ClientMessage::of(kMsgHello, helloPayload("late", "host", {5, 6, 0})),
                                              Compression::Never)));
    EXPECT_FALSE(newcomer->receiveType(kMsgServerInfo, 3s));
    // The newest of those in is still served, and nobody was closed for room.
    ASSERT_TRUE(held.back()->send(ClientMessage::of(kMsgEcho)));
    EXPECT_TRUE(held.back()->receiveType(kMsgEchoReply, 20s)) << server_->log();
    EXPECT_EQ(server_->log().find("to make room"), std::string::npos) << server_->log();
    // One leaves: the waiting newcomer is taken from the backlog and answered.
    held.front()->close();
    EXPECT_TRUE(newcomer->receiveType(kMsgServerInfo, 30s)) << server_->log();
    held.clear();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
}

// Before, a connection streaming requests counted as busy whenever one was
// queued, and so was passed over when room had to be made.
TEST_F(ConnectionRoomE2e, AClientStreamingRequestsIsDisplacedLikeAnyOther) {
    start({{"PingTimeout", "600"}});
    std::vector<std::vector<std::unique_ptr<ProtocolClient>>> held;
    ASSERT_NO_FATAL_FAILURE(fillFromSources(16, held));
    // The newest connection of all streams echo requests without reading.
    ProtocolClient& streamer = *held.back().back();
    const auto echo = encodeFrame(ClientMessage::of(kMsgEcho), Compression::Never);
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        while (streaming) streamer.floodUntil(echo, Clock::now() + 50ms);
    });
    std::this_thread::sleep_for(300ms);
    std::unique_ptr<ProtocolClient> newcomer;
    const auto deadline = Clock::now() + 30s;
    while (!newcomer && Clock::now() < deadline) {
        auto client = connectFrom("127.0.0.200");
        if (client && client->hello()) newcomer = std::move(client);
    }
    streaming = false;
    stream.join();
    ASSERT_TRUE(newcomer) << server_->log();
    // The streamer went; the one before it, as idle as the rest, stays.
    EXPECT_TRUE(streamer.waitForClose(20s));
    ProtocolClient& before = *held.back()[held.back().size() - 2];
    ASSERT_TRUE(before.send(ClientMessage::of(kMsgEcho)));
    EXPECT_TRUE(before.receiveType(kMsgEchoReply, 20s)) << server_->log();
    held.clear();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
}

}  // namespace
}  // namespace connection_room
}  // namespace tavlink::test
