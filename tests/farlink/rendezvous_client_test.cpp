/*
 * Runs a RendezvousClient in its own network namespace against a RendezvousSimulator server and
 * SimulatedPeer sockets, and checks the bytes it sends and how it behaves through registration,
 * keepalives, introductions and punching. Each fixture test calls startClient, waits for the
 * simulator to record a registration, and then drives the exchange: the simulator introduces a
 * peer, and the peers send requests, answers and confirmations with that registration's session
 * key. The simulator, the peers and client_->start all run through network_.run, so their sockets
 * live in the namespace. Hand-overs reach the test through onPeerReady, which appends to paths_
 * under lock_ and wakes waitForHandOver.
 */
#include "farlink/rendezvous_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/network_namespace.h"
#include "tests/support/rendezvous_simulator.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
using test::RendezvousSimulator;
using test::SimulatedPeer;

// Given to the client as its hardware id; the tests look for it in the text field of outgoing
// punch requests and again in the peer text of a server-mode hand-over.
constexpr const char* kHardwareId = "nb025e00a1b2c3";

// The client in a namespace of its own whose lo also carries 127.0.0.2, the
// one address the client registers from; the simulator listens on 127.0.0.1.
class RendezvousClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing below can run without a usable namespace, so the test is skipped rather than
        // failed.
        if (!network_.valid()) GTEST_SKIP() << "needs a network namespace";
        ASSERT_EQ(network_.shell("ip link set lo up && ip addr add 127.0.0.2/8 dev lo"), 0);
        // random_ goes to the client through settings.random, so a nonzero result from seed() ends
        // the test before any client exists.
        ASSERT_EQ(random_.seed(), 0);
        // Built inside the namespace so that its socket is bound there, next to the client's.
        network_.run([&] { simulator_ = std::make_unique<RendezvousSimulator>(); });
        // The id bytes run 0xa0, 0xa1, 0xa2 and so on, so a wrong offset in a registration or
        // request fails the memcmp checks.
        for (std::size_t i = 0; i < id_.size(); ++i) id_[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    void TearDown() override {
        // client_ is still null when the test skipped or failed before startClient.
        if (client_) client_->stop();
    }

    // The default of 6 matches the spacing the keepalive test measures; the give-up tests pass 2
    // so the client registers again sooner.
    void startClient(std::uint8_t keepaliveSeconds = 6) {
        RendezvousSettings settings;
        settings.keepaliveSeconds = keepaliveSeconds;
        settings.serverHost = "127.0.0.1";
        // The simulator chose its own port, and serverPort takes it as text.
        settings.serverPort = std::to_string(simulator_->port());
        settings.farlinkId = id_;
        settings.farlinkPin = pin_;
        settings.random = &random_;
        settings.getHardwareId = [] { return std::string(kHardwareId); };
        // Runs on each hand-over; the lock pairs with waitForHandOver and handOvers, which read
        // paths_ from the test thread.
        settings.onPeerReady = [this](PunchedPath path) {
            std::lock_guard<std::mutex> guard(lock_);
            paths_.push_back(std::move(path));
            handedOver_.notify_all();
        };
        client_ = std::make_unique<RendezvousClient>(std::move(settings));
        // start runs inside the namespace so the client's sockets are created there, and a nonzero
        // result fails the test at once.
        network_.run([&] { ASSERT_EQ(client_->start(), 0); });
    }

    std::unique_ptr<SimulatedPeer> peer(const char* address = "127.0.0.1") {
        std::unique_ptr<SimulatedPeer> made;
        network_.run([&] { made = std::make_unique<SimulatedPeer>(address); });
        return made;
    }

    bool waitForHandOver(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(lock_);
        // The predicate makes a wake-up without a hand-over keep waiting; false means the timeout
        // passed with paths_ still empty.
        return handedOver_.wait_for(lock, timeout, [&] { return !paths_.empty(); });
    }
    std::size_t handOvers() {
        std::lock_guard<std::mutex> guard(lock_);
        return paths_.size();
    }

    // The peer's own punch request, as a remote client sends it.
    DatagramBytes peerRequest(const SimulatedPeer& from) const {
        // Carries the peer's own key together with peerId_, so a hand-over built from this request
        // should report both.
        return buildPunchRequest(0x0badcafe, peerId_, from.key(), "peer-host-id");
    }

    test::NetworkNamespace network_;
    FarlinkRandom random_;
    std::unique_ptr<RendezvousSimulator> simulator_;
    std::unique_ptr<RendezvousClient> client_;
    FarlinkIdBytes id_{};
    FarlinkPinBytes pin_{0x00, 0x01, 0xe2, 0x40};
    FarlinkIdBytes peerId_{0x77, 0x66};
    // Guards paths_ for both the onPeerReady callback and the test thread.
    std::mutex lock_;
    std::condition_variable handedOver_;
    std::vector<PunchedPath> paths_;
};

TEST_F(RendezvousClientTest, OffersKeyAndRegistersIdentity) {
    startClient();
    auto reg = simulator_->waitForRegistration(0);
    ASSERT_TRUE(reg);
    const DatagramBytes& offer = reg->keyOffer;
    EXPECT_EQ(offer[0], kKeyOffer);
    // Offsets on either side of the offered public value must be zero.
    for (std::size_t i : {1u, 2u, 3u, 4u, 37u, 60u, 89u}) EXPECT_EQ(offer[i], 0) << i;

    const DatagramBytes& r = reg->registration;
    EXPECT_EQ(r[0], kRegistration);
    // Bytes 1..4 hold the session id the simulator recorded, 5..20 the id and 21..24 the pin.
    EXPECT_EQ(readBe32(&r[1]), reg->sessionId);
    EXPECT_EQ(std::memcmp(&r[5], id_.data(), 16), 0);
    EXPECT_EQ(std::memcmp(&r[21], pin_.data(), 4), 0);
    EXPECT_EQ(r[29], 1);
    // The registering socket's own port and address, as the server saw them.
    EXPECT_EQ(std::memcmp(&r[30], &reg->source.sin_port, 2), 0);
    EXPECT_EQ(std::memcmp(&r[32], &reg->source.sin_addr, 4), 0);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reg->source.sin_addr, dotted, sizeof(dotted));
    // The client registers from the extra lo address and not from 127.0.0.1.
    EXPECT_STREQ(dotted, "127.0.0.2");
    for (std::size_t i : {25u, 26u, 27u, 28u, 36u, 70u, 89u}) EXPECT_EQ(r[i], 0) << i;
}

TEST_F(RendezvousClientTest, KeepaliveEverySixSeconds) {
    startClient();
    auto reg = simulator_->waitForRegistration(0);
    ASSERT_TRUE(reg);
    // Two keepalives six seconds apart take about twelve seconds after registration; 40 s leaves
    // room for that.
    ASSERT_TRUE(simulator_->waitForKeepalives(2, 40s));
    auto keepalives = simulator_->keepalives();
    EXPECT_EQ(keepalives[0].datagram[0], kServerKeepalive);
    EXPECT_EQ(readBe32(&keepalives[0].datagram[1]), reg->sessionId);
    for (std::size_t i = 5; i < kDatagramSize; ++i) ASSERT_EQ(keepalives[0].datagram[i], 0) << i;
    // 5500 ms leaves slack for timing but still catches a keepalive sent well before the period.
    EXPECT_GE(keepalives[0].at - reg->at, 5500ms);
    EXPECT_GE(keepalives[1].at - keepalives[0].at, 5500ms);
    // Answered keepalives keep the one registration.
    EXPECT_FALSE(simulator_->waitForRegistration(1, 1ms));
}

TEST_F(RendezvousClientTest, GivesUpWithoutAnswersAndRegistersAgain) {
    // Set before the client starts, so not even the first keepalive is answered.
    simulator_->answerKeepalives(false);
    startClient(2);
    auto first = simulator_->waitForRegistration(0);
    ASSERT_TRUE(first);
    // Index 1 is the second registration recorded; with a 2 s period 30 s is plenty.
    auto second = simulator_->waitForRegistration(1, 30s);
    ASSERT_TRUE(second);
    EXPECT_NE(second->sessionId, first->sessionId);
    EXPECT_NE(second->source.sin_port, first->source.sin_port);  // a new socket
    // A new socket comes with a new key exchange, so the session key differs as well.
    EXPECT_NE(second->key, first->key);
    // The answer time is kept in whole seconds: the client gives up after one
    // full keepalive period at the earliest, and never before.
    EXPECT_GE(second->at - first->at, 2000ms);
}

// Introductions, keepalive answers and notices count only from the server
// the client registered with: a forger that holds the session key can neither
// introduce itself nor keep a registration alive that the server let go.
TEST_F(RendezvousClientTest, ServerDatagramsFromAnotherAddressChangeNothing) {
    // With no answers the client must register again, unless the forged answers below were
    // counted.
    simulator_->answerKeepalives(false);
    startClient(2);
    auto first = simulator_->waitForRegistration(0);
    ASSERT_TRUE(first);
    auto forger = peer();
    // The forger's own address goes into both endpoint slots of the introduction, at 37 and 43,
    // port first and then address.
    const auto forgerAddress = test::ipv4Address("127.0.0.1", forger->port());
    DatagramBytes introduction{};
    introduction[0] = kPeerIntroduction;
    std::memcpy(&introduction[5], forger->key().data(), kSessionKeySize);
    for (std::size_t at : {37u, 43u}) {
        std::memcpy(&introduction[at], &forgerAddress.sin_port, 2);
        std::memcpy(&introduction[at + 2], &forgerAddress.sin_addr, 4);
    }
    // It uses the real session key and the client's registered socket, so only the source address
    // sets it apart from the simulator.
    ASSERT_TRUE(forger->send(introduction, first->key, first->source));
    std::atomic<bool> done{false};
    // Keeps forging keepalive answers every 200 ms while the test waits to see whether the client
    // gives up anyway.
    std::thread answering([&] {
        DatagramBytes answer{};
        answer[0] = kServerKeepaliveAnswer;
        while (!done.load()) {
            forger->send(answer, first->key, first->source);
            std::this_thread::sleep_for(200ms);
        }
    });
    auto second = simulator_->waitForRegistration(1, 20s);
    // Set before checking the result, so the thread also ends when the wait timed out.
    done.store(true);
    answering.join();
    EXPECT_TRUE(second);
    EXPECT_FALSE(forger->receive(10ms));  // no punch request went to the forger
}

TEST_F(RendezvousClientTest, RequestFirstThenConfirmHandsOverInClientMode) {
    startClient();
    auto reg = simulator_->waitForRegistration(0);
    ASSERT_TRUE(reg);
    // One socket on every address answers for both endpoints; the address a
    // request was sent to tells which endpoint it was for.
    auto endpoints = peer("0.0.0.0");
    // other will reuse the endpoints' key from a different socket, and intruder has neither that
    // key nor that address.
    auto other = peer();
    auto intruder = peer();
    const auto a = test::ipv4Address("127.0.0.1", endpoints->port());
    const auto b = test::ipv4Address("127.0.0.2", endpoints->port());
    simulator_->introduce(*reg, endpoints->key(), a, b, kDatagramSize + 1);  // a longer one is cut to 90

    std::vector<SimulatedPeer::Received> requests;
    for (int i = 0; i < 2; ++i) {
        auto got = endpoints->receive();
        ASSERT_TRUE(got) << i;
        requests.push_back(*got);
    }
    EXPECT_EQ(requests[0].destination.s_addr, b.sin_addr.s_addr);  // endpoint B first
    EXPECT_EQ(requests[1].destination.s_addr, a.sin_addr.s_addr);
    for (const auto& request : requests) {
        const DatagramBytes& d = request.datagram;
        EXPECT_EQ(d[0], kPunchRequest);
        // Each request carries the session id, the id at 5..20 and the session key at 21..52.
        EXPECT_EQ(readBe32(&d[1]), reg->sessionId);
        EXPECT_EQ(std::memcmp(&d[5], id_.data(), 16), 0);
        EXPECT_EQ(std::memcmp(&d[21], reg->key.data(), 32), 0);
        // The hardware id starts at 53 and its 14 characters end before 67, so bytes 67 onward are
        // zero.
        EXPECT_STREQ(reinterpret_cast<const char*>(&d[53]), kHardwareId);
        for (std::size_t i = 67; i < kDatagramSize; ++i) ASSERT_EQ(d[i], 0) << i;
    }

    // The same peer's request through both of its endpoints gets one answer.
    const auto server = requests[0].source;
    const DatagramBytes request = peerRequest(*endpoints);
    // server is the address the client's requests came from, so peers reply straight to the
    // client's punching socket.
    ASSERT_TRUE(endpoints->send(request, reg->key, server));
    // Same key and host text as the endpoints' request but from another socket: it counts as the
    // same peer and gets no second answer.
    ASSERT_TRUE(other->send(buildPunchRequest(0x0badcafe, peerId_, endpoints->key(), "peer-host-id"), reg->key,
                            server));
    auto answer = endpoints->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->datagram[0], kPunchAnswer);
    EXPECT_EQ(readBe32(&answer->datagram[1]), reg->sessionId);
    // Answer bytes 21..57 echo request bytes 53..89, the peer's text field, and bytes 58..89 carry
    // the session key.
    EXPECT_EQ(std::memcmp(&answer->datagram[21], &request[53], 37), 0);
    EXPECT_EQ(std::memcmp(&answer->datagram[58], reg->key.data(), 32), 0);
    // 1500 ms gives any second answer time to arrive.
    EXPECT_FALSE(other->receive(1500ms));

    // A confirmation from anywhere but the recorded peer is ignored.
    ASSERT_TRUE(intruder->send(buildPunchConfirm(0x0badcafe), reg->key, server));
    // No hand-over follows the intruder's confirmation.
    EXPECT_FALSE(waitForHandOver(1500ms));
    ASSERT_TRUE(endpoints->send(buildPunchConfirm(0x0badcafe), reg->key, server));
    ASSERT_TRUE(waitForHandOver());

    std::lock_guard<std::mutex> guard(lock_);
    ASSERT_EQ(paths_.size(), 1u);
    PunchedPath& path = paths_[0];
    EXPECT_EQ(path.role, FarlinkRole::ClientMode);
    // The recorded peer address is endpoint A, the address the request came from.
    EXPECT_TRUE(test::sameIpv4(path.peerAddress, test::ipv4Address("127.0.0.1", endpoints->port())));
    EXPECT_TRUE(test::sameIpv4(path.localAddress, reg->source));
    EXPECT_EQ(path.peerId, peerId_);
    EXPECT_STREQ(reinterpret_cast<const char*>(path.peerText.data()), "peer-host-id");
    EXPECT_EQ(path.sessionKey, reg->key);
    EXPECT_EQ(path.peerKey, endpoints->key());
    // The handed-over socket stays open and still receives from the peer.
    ASSERT_TRUE(path.socket.valid());
    // F_GETFD succeeds only on an open descriptor.
    EXPECT_GE(::fcntl(path.socket.get(), F_GETFD), 0);
    ASSERT_TRUE(endpoints->send(request, reg->key, server));
    DatagramBytes bytes{};
    // A full kDatagramSize-byte datagram comes in on the handed-over socket.
    EXPECT_EQ(::recv(path.socket.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(kDatagramSize));
}

TEST_F(RendezvousClientTest, AnswerFirstConfirmsAndHandsOverInServerModeThenRegistersAgain) {
    startClient();
    auto reg = simulator_->waitForRegistration(0);
    ASSERT_TRUE(reg);
    auto remote = peer();
    auto intruder = peer();
    const auto a = test::ipv4Address("127.0.0.1", remote->port());
    // Both endpoints are the same address, so two requests reach remote, and both are drained
    // before it answers.
    simulator_->introduce(*reg, remote->key(), a, a);
    auto request = remote->receive();
    ASSERT_TRUE(request);
    ASSERT_TRUE(remote->receive());
    const auto server = request->source;

    // An answer that does not carry the introduced key records nobody.
    ASSERT_TRUE(intruder->send(buildPunchAnswer(1, peerId_, &request->datagram[53], intruder->key()), reg->key,
                               server));
    // No confirmation reaches the intruder, because its answer carries its own key instead of the
    // introduced one.
    EXPECT_FALSE(intruder->receive(1500ms));

    // This answer carries the introduced key and comes from the introduced address, so the client
    // confirms it.
    ASSERT_TRUE(remote->send(buildPunchAnswer(0x0badcafe, peerId_, &request->datagram[53], remote->key()), reg->key,
                             server));
    auto confirm = remote->receive();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->datagram[0], kPunchConfirm);
    EXPECT_EQ(readBe32(&confirm->datagram[1]), reg->sessionId);
    ASSERT_TRUE(waitForHandOver());
    {
        std::lock_guard<std::mutex> guard(lock_);
        EXPECT_EQ(paths_[0].role, FarlinkRole::ServerMode);
        EXPECT_STREQ(reinterpret_cast<const char*>(paths_[0].peerText.data()), kHardwareId);  // our own text echoed
        EXPECT_EQ(paths_[0].peerKey, remote->key());
    }
    // After the hand-over the client registers again from a new socket, as the differing port
    // shows.
    auto next = simulator_->waitForRegistration(1);
    ASSERT_TRUE(next);
    EXPECT_NE(next->source.sin_port, reg->source.sin_port);
    // Still one: the new registration brings no second hand-over.
    EXPECT_EQ(handOvers(), 1u);
}

// Both sides requested and both answered: the answers crossed, and this
// server, which always registers as a server, connects.
TEST_F(RendezvousClientTest, CrossingAnswersHandOverInServerMode) {
    startClient();
    auto reg = simulator_->waitForRegistration(0);
    ASSERT_TRUE(reg);
    auto remote = peer();
    const auto a = test::ipv4Address("127.0.0.1", remote->port());
    simulator_->introduce(*reg, remote->key(), a, a);
    auto request = remote->receive();
    ASSERT_TRUE(request);
    ASSERT_TRUE(remote->receive());
    const auto server = request->source;

    // The peer's request makes the client answer, and the peer then answers the client's own
    // earlier request.
    ASSERT_TRUE(remote->send(peerRequest(*remote), reg->key, server));
    auto answer = remote->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->datagram[0], kPunchAnswer);
    EXPECT_FALSE(waitForHandOver(500ms));  // our answer alone confirms nothing
    // Only this answer, to the client's own request, completes the punch.
    ASSERT_TRUE(remote->send(buildPunchAnswer(0x0badcafe, peerId_, &request->datagram[53], remote->key()), reg->key,
                             server));
    ASSERT_TRUE(waitForHandOver());
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_EQ(paths_[0].role, FarlinkRole::ServerMode);
    EXPECT_EQ(paths_[0].peerId, peerId_);
    EXPECT_TRUE(test::sameIpv4(paths_[0].peerAddress, a));
}

TEST(RendezvousClientStop, StopDuringTheRetryWaitEndsPromptly) {
    test::NetworkNamespace network;
    if (!network.valid()) GTEST_SKIP() << "needs a network namespace";
    ASSERT_EQ(network.shell("ip link set lo up"), 0);
    FarlinkRandom random;
    ASSERT_EQ(random.seed(), 0);
    RendezvousSettings settings;
    settings.serverHost = "127.0.0.1";
    // Nothing is expected to answer on port 9 in this new namespace, so each attempt fails.
    settings.serverPort = "9";
    settings.random = &random;
    RendezvousClient client(std::move(settings));  // only 127.0.0.1 here: every attempt ends at once
    network.run([&] { ASSERT_EQ(client.start(), 0); });
    // Gives the client time to fail attempts and start waiting before its next retry.
    std::this_thread::sleep_for(700ms);
    const auto before = std::chrono::steady_clock::now();
    client.stop();
    // stop has to interrupt the retry wait instead of sleeping it out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace tavlink
