#include "farlink/farlink_peer_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <numeric>
#include <vector>

#include "tests/support/enet_test_peer.h"
#include "tests/support/log_capture.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
using test::EnetTestPeer;

PunchedPath punchedTowards(std::uint16_t peerPort, FarlinkRole role) { return test::punchedLoopbackPath(peerPort, role); }

std::uint16_t portOf(const sockaddr_storage& address) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + size);
    return bytes;
}

constexpr std::size_t kSizes[] = {0, 308, 900, 5000, 200000};

TEST(FarlinkPeerLink, ClientModeTakesOnlyThePunchedPeerAndCarriesWholePackets) {
    EnetTestPeer peer, intruder;
    ASSERT_TRUE(peer.valid() && intruder.valid());
    PunchedPath path = punchedTowards(peer.port(), FarlinkRole::ClientMode);
    const sockaddr_in server = reinterpret_cast<const sockaddr_in&>(path.localAddress);
    std::string message;
    auto started = std::async(std::launch::async, [&] {
        return FarlinkPeerLink::farlinkPeerSessionStart(std::move(path), message);
    });
    // The intruder comes first from another port and never gets the slot.
    EXPECT_FALSE(intruder.connect(server, 800ms));
    ASSERT_TRUE(peer.connect(server));
    std::unique_ptr<FarlinkPeerLink> link = started.get();
    ASSERT_TRUE(link) << message;
    EXPECT_EQ(portOf(link->peerEndpoint()), peer.port());

    // Each packet arrives whole, read at once or as a first part and the rest;
    // an empty packet carries nothing.
    for (std::size_t size : kSizes) ASSERT_TRUE(peer.send(pattern(size)));
    ASSERT_TRUE(peer.send(pattern(10)));
    ASSERT_TRUE(peer.send(pattern(20)));
    auto reading = std::async(std::launch::async, [&] {
        for (std::size_t size : kSizes) {
            if (size == 0) continue;
            std::vector<std::uint8_t> got(size);
            const std::size_t first = size > 1000 ? 8 : size;
            if (link->read(got.data(), first) != static_cast<ssize_t>(first)) return false;
            if (first < size && link->read(got.data() + first, size - first) != static_cast<ssize_t>(size - first)) {
                return false;
            }
            if (got != pattern(size)) return false;
        }
        // A read that would run into the next packet breaks the framing.
        std::vector<std::uint8_t> buffer(64);
        return link->read(buffer.data(), 30) == -1 && link->read(buffer.data(), 20) == 20;
    });
    ASSERT_TRUE(peer.serviceUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(reading.get());
    std::vector<std::uint8_t> buffer(64);

    for (std::size_t size : kSizes) {
        const auto bytes = pattern(size);
        ASSERT_EQ(link->write(bytes.data(), bytes.size()), static_cast<ssize_t>(size));
    }
    for (std::size_t size : kSizes) {
        auto got = peer.receive();
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, pattern(size)) << size;
    }

    link->shutdown();
    EXPECT_EQ(link->write(buffer.data(), 4), -1);
    EXPECT_EQ(link->read(buffer.data(), 4), 0);
    link->shutdown();  // twice is harmless
}

TEST(FarlinkPeerLink, ServerModeConnectsAndTheReaderSeesThePeerGo) {
    EnetTestPeer peer;
    ASSERT_TRUE(peer.valid());
    PunchedPath path = punchedTowards(peer.port(), FarlinkRole::ServerMode);
    std::string message;
    auto started = std::async(std::launch::async, [&] {
        return FarlinkPeerLink::farlinkPeerSessionStart(std::move(path), message);
    });
    ASSERT_TRUE(peer.waitForConnect());
    std::unique_ptr<FarlinkPeerLink> link = started.get();
    ASSERT_TRUE(link) << message;
    const auto hello = pattern(41);
    ASSERT_EQ(link->write(hello.data(), hello.size()), 41);
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, hello);

    // A blocked reader wakes with the end of the stream when the peer leaves.
    auto reading = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buffer(8);
        return link->read(buffer.data(), buffer.size());
    });
    ASSERT_TRUE(peer.disconnect());
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0);
    EXPECT_EQ(link->read(nullptr, 8), 0);  // and stays ended
}

TEST(FarlinkPeerLink, NoPeerTimesOutWithTheIdInTheText) {
    test::LogCapture log;
    for (FarlinkRole role : {FarlinkRole::ClientMode, FarlinkRole::ServerMode}) {
        PunchedPath path = punchedTowards(9, role);  // nobody there
        std::string message;
        EXPECT_FALSE(FarlinkPeerLink::farlinkPeerSessionStart(std::move(path), message));
        EXPECT_EQ(message, role == FarlinkRole::ClientMode
                               ? "(Client Mode) Connection to Farlink peer 1111111111111111 timed out"
                               : "(Server Mode) Connection to Farlink peer 1111111111111111 timed out");
    }
}

}  // namespace
}  // namespace tavlink
