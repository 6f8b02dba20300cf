/*
 * Tests FarlinkPeerLink over loopback ENet: in Client Mode a session started on a punched path
 * admits only the peer it was punched towards, and in Server Mode the link connects out to a
 * waiting peer. Each test starts the session on a second thread, because the start returns only
 * once the peer has connected. It then drives reads and writes against an EnetTestPeer that is
 * serviced while data moves. The tests check that reads take whole packets and that writes arrive
 * intact. They also check that the link survives oversized datagrams, forged ICMP errors and a
 * peer that never acknowledges, and that shutdown or a departed peer ends the stream.
 */
#include "farlink/farlink_peer_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "farlink/farlink_peer_transport.h"
#include "runtime/unique_fd.h"
#include "tests/support/enet_test_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process_figures.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
using test::EnetTestPeer;

PunchedPath punchedTowards(std::uint16_t peerPort, FarlinkRole role) { return test::punchedLoopbackPath(peerPort, role); }

// Reads the port as IPv4, so the address must hold a sockaddr_in.
std::uint16_t portOf(const sockaddr_storage& address) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Byte i is (i*31 + size) mod 256, so packets of different sizes differ from their first byte; for
// size 308 the bytes begin 52, 83, 114.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + size);
    return bytes;
}

// Sizes written through the link, from an empty packet to one of 200000 bytes, each expected back
// at the peer as one whole packet in the same order.
constexpr std::size_t kSizes[] = {0, 308, 900, 5000, 200000};

// The link started in Client Mode with the peer's connect.
std::unique_ptr<FarlinkPeerLink> connectedLink(EnetTestPeer& peer, PunchedPath path) {
    // The server address is copied before the lambda moves the path away. If the connect fails,
    // the future's destructor still waits for the start to finish before nullptr is returned.
    const sockaddr_in server = reinterpret_cast<const sockaddr_in&>(path.localAddress);
    std::string message;
    auto started = std::async(std::launch::async, [&] {
        return FarlinkPeerLink::farlinkPeerSessionStart(std::move(path), message);
    });
    if (!peer.connect(server)) return nullptr;
    return started.get();
}

// Starts the session by hand instead of through connectedLink, so that an intruder can try to
// connect before the real peer.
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
    // Only the punched peer's connect completes the start, and its port then becomes the link's
    // peer endpoint.
    ASSERT_TRUE(peer.connect(server));
    std::unique_ptr<FarlinkPeerLink> link = started.get();
    ASSERT_TRUE(link) << message;
    EXPECT_EQ(portOf(link->peerEndpoint()), peer.port());

    // A packet is taken by one read of its length, or by a first part and one
    // read of exactly the rest; any other read fails and drops the packet.
    struct Case {
        // packet is the size the peer sends, reads the lengths asked of each read in turn, and
        // results what each read must return, with -1 for a failure.
        std::size_t packet;
        std::vector<std::size_t> reads;
        std::vector<ssize_t> results;
    };
    // For example, a 308-byte packet read as 8 then 300 succeeds, but 8 then 200 fails the second
    // read and drops the rest. A read of 400 fails, as does any read of the empty packet, and the
    // last row shows that the next packet still arrives.
    const Case cases[] = {
        {308, {308}, {308}},
        {308, {8, 300}, {8, 300}},
        {200000, {8, 199992}, {8, 199992}},
        {308, {8, 200}, {8, -1}},
        {308, {400}, {-1}},
        {0, {8}, {-1}},
        {20, {20}, {20}},  // and the link goes on
    };
    // Every packet is queued by the peer before reading begins, so each read must stop at its own
    // packet's boundary.
    for (const Case& c : cases) ASSERT_TRUE(peer.send(pattern(c.packet)));
    // Reads run on a second thread while this one services the peer, and mismatches are collected
    // as text so that one comparison reports them all.
    auto reading = std::async(std::launch::async, [&] {
        std::vector<std::string> wrong;
        for (const Case& c : cases) {
            // The 400 spare bytes let an oversized request, such as 400 on a 308-byte packet,
            // point into the buffer.
            std::vector<std::uint8_t> got(c.packet + 400);
            std::size_t at = 0;
            for (std::size_t i = 0; i < c.reads.size(); ++i) {
                const ssize_t n = link->read(got.data() + at, c.reads[i]);
                if (n != c.results[i]) wrong.push_back(std::to_string(c.packet) + ": read " + std::to_string(i));
                // Only positive results advance the position, so a failed read leaves the
                // collected bytes as they were.
                if (n > 0) at += static_cast<std::size_t>(n);
            }
            got.resize(at);
            // Bytes are compared only for rows whose last read succeeds, since a dropped packet
            // has no content to check.
            if (c.results.back() > 0 && got != pattern(c.packet)) wrong.push_back(std::to_string(c.packet) + ": bytes");
        }
        return wrong;
    });
    // Pumps the peer until the reader's future is ready; a false result from serviceUntil fails
    // the test.
    ASSERT_TRUE(peer.serviceUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(reading.get(), std::vector<std::string>{});
    std::vector<std::uint8_t> buffer(64);

    // Each write must report the full size, including 0 for the empty packet and 200000 in a
    // single call.
    for (std::size_t size : kSizes) {
        const auto bytes = pattern(size);
        ASSERT_EQ(link->write(bytes.data(), bytes.size()), static_cast<ssize_t>(size));
    }
    // The peer gets one packet per write, in write order, with identical bytes.
    for (std::size_t size : kSizes) {
        auto got = peer.receive();
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, pattern(size)) << size;
    }

    // After shutdown, writes fail with -1 and reads return 0 for end of stream.
    link->shutdown();
    EXPECT_EQ(link->write(buffer.data(), 4), -1);
    EXPECT_EQ(link->read(buffer.data(), 4), 0);
    link->shutdown();  // twice is harmless
}

// ENet's receive fails on a datagram larger than its buffer (4096 bytes):
// none may reach it, from anyone, before or after the session started.
TEST(FarlinkPeerLink, DatagramsEnetCannotTakeLeaveTheLinkWorking) {
    EnetTestPeer peer;
    ASSERT_TRUE(peer.valid());
    // An unbound UDP socket gets an ephemeral port on its first sendto, so its datagrams come from
    // a port other than the peer's.
    UniqueFd intruder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A duplicate of the peer's own socket sends from the peer's address and port, so oversized
    // datagrams also come from the accepted source.
    const UniqueFd peerSocket = peer.dupSocket();
    PunchedPath path = punchedTowards(peer.port(), FarlinkRole::ClientMode);
    const sockaddr_in server = reinterpret_cast<const sockaddr_in&>(path.localAddress);
    // Sends 4097 bytes, just past the limit, and 60000 bytes from both sockets; the sendto results
    // are not checked.
    auto sendOversized = [&] {
        for (std::size_t size : {4097u, 60000u}) {
            const std::vector<std::uint8_t> bytes(size, 0xee);
            for (int from : {intruder.get(), peerSocket.get()}) {
                ::sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                         sizeof(server));
            }
        }
    };
    sendOversized();  // queued before the link takes the socket
    std::unique_ptr<FarlinkPeerLink> link = connectedLink(peer, std::move(path));
    ASSERT_TRUE(link);
    // Repeats the oversized sends once the session owns the socket.
    sendOversized();

    // A normal packet and a reply afterwards show the link still reads and writes.
    ASSERT_TRUE(peer.send(pattern(308)));
    auto reading = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> got(308);
        return link->read(got.data(), got.size()) == 308 && got == pattern(308);
    });
    ASSERT_TRUE(peer.serviceUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(reading.get());
    const auto reply = pattern(41);
    ASSERT_EQ(link->write(reply.data(), reply.size()), 41);
    EXPECT_EQ(peer.receive(), reply);
    link->shutdown();
}

// Sums big-endian 16-bit words in one's complement, pads an odd last byte as the high half, folds
// carries back in and inverts. For example, bytes 00 01 00 02 sum to 3 and give 0xfffc, which is
// returned in network order for a header field.
std::uint16_t internetChecksum(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2) sum += static_cast<std::uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

// What a third party (or a NAT in passing) sends: "port unreachable", quoting
// a datagram from `from` to `to`, addressed to `from`.
bool forgePortUnreachable(const sockaddr_in& from, const sockaddr_in& to) {
    // The ICMP header is followed by the quoted IP and UDP headers of the datagram said to be
    // refused. The struct is packed so fields sit back to back as on the wire, and
    // zero-initialised so each checksum field is 0 while its checksum is computed.
    struct {
        icmphdr icmp;
        iphdr ip;
        udphdr udp;
    } __attribute__((packed)) packet{};
    packet.ip.version = 4;
    packet.ip.ihl = 5;
    packet.ip.ttl = 64;
    packet.ip.protocol = IPPROTO_UDP;
    // The lengths claim 100 bytes of UDP payload that the quote does not carry; only the headers
    // are quoted.
    packet.ip.tot_len = htons(sizeof(iphdr) + sizeof(udphdr) + 100);
    packet.ip.saddr = from.sin_addr.s_addr;
    packet.ip.daddr = to.sin_addr.s_addr;
    // The IP checksum is set first because the ICMP checksum below covers the whole packet, quoted
    // headers included.
    packet.ip.check = internetChecksum(&packet.ip, sizeof(packet.ip));
    packet.udp.source = from.sin_port;
    packet.udp.dest = to.sin_port;
    packet.udp.len = htons(sizeof(udphdr) + 100);
    packet.icmp.type = ICMP_DEST_UNREACH;
    packet.icmp.code = ICMP_PORT_UNREACH;
    packet.icmp.checksum = internetChecksum(&packet, sizeof(packet));
    UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    // The error is addressed to `from`, so it reaches the host of the socket bound there as a
    // refusal of its datagram to `to`; the raw socket needs root.
    return raw && ::sendto(raw.get(), &packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&from),
                           sizeof(from)) == static_cast<ssize_t>(sizeof(packet));
}

// Before, one such error on the connected socket ended the link.
TEST(FarlinkPeerLink, ForgedIcmpErrorsLeaveTheLinkAnswering) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a namespace and a raw socket";
    // A namespace of its own keeps the forged ICMP away from the host's loopback; its lo starts
    // down and is brought up first.
    test::NetworkNamespace network;
    ASSERT_TRUE(network.valid());
    ASSERT_EQ(network.shell("ip link set lo up"), 0);
    // An ASSERT inside the lambda returns only from the lambda, so `ran` confirms that run invoked
    // the lambda at all.
    bool ran = false;
    network.run([&] {
        ran = true;
        EnetTestPeer peer;
        ASSERT_TRUE(peer.valid());
        PunchedPath path = punchedTowards(peer.port(), FarlinkRole::ClientMode);
        const sockaddr_in server = reinterpret_cast<const sockaddr_in&>(path.localAddress);
        const sockaddr_in towardsPeer = reinterpret_cast<const sockaddr_in&>(path.peerAddress);
        std::unique_ptr<FarlinkPeerLink> link = connectedLink(peer, std::move(path));
        ASSERT_TRUE(link);
        // Three rounds, each followed by a full read and write, show that repeated errors do not
        // end the link.
        for (int round = 0; round < 3; ++round) {
            // The error quotes a datagram from the link's own address to the peer.
            ASSERT_TRUE(forgePortUnreachable(server, towardsPeer));
            // Long enough for the link to take the error (it wakes on it at once).
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(peer.send(pattern(308)));
            auto reading = std::async(std::launch::async, [&] {
                std::vector<std::uint8_t> got(308);
                return link->read(got.data(), got.size()) == 308 && got == pattern(308);
            });
            ASSERT_TRUE(peer.serviceUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
            EXPECT_TRUE(reading.get()) << "round " << round;
            const auto reply = pattern(41);
            ASSERT_EQ(link->write(reply.data(), reply.size()), 41) << "round " << round;
            EXPECT_EQ(peer.receive(), reply) << "round " << round;
        }
        link->shutdown();
    });
    EXPECT_TRUE(ran);
}

// VmRSS is reported in kB, and a missing or non-positive value yields 0.
std::size_t residentBytes() {
    const long kb = test::procStatusField(::getpid(), "VmRSS");
    return kb > 0 ? static_cast<std::size_t>(kb) * 1024 : 0;
}

// What the peer has not acknowledged stays bounded: the writer waits, as on
// a TCP socket whose send buffer is full, and a shutdown ends the wait.
TEST(FarlinkPeerLink, PeerThatAcknowledgesNothingCannotMakeWritesPileUp) {
    EnetTestPeer peer;  // serviced no more once connected: it acknowledges nothing
    ASSERT_TRUE(peer.valid());
    std::unique_ptr<FarlinkPeerLink> link =
        connectedLink(peer, punchedTowards(peer.port(), FarlinkRole::ClientMode));
    ASSERT_TRUE(link);
    // Writes go through the transport that wraps the link.
    FarlinkPeerTransport transport(std::move(link));
    constexpr std::size_t kMiB = 1u << 20;
    const std::vector<std::uint8_t> chunk(kMiB, 0x5a);
    const std::size_t before = residentBytes();
    std::atomic<std::size_t> accepted{0};
    // Tries 128 writes of one MiB each, stopping early only if a write returns anything but the
    // full MiB.
    auto writing = std::async(std::launch::async, [&] {
        for (int i = 0; i < 128; ++i) {
            if (transport.write(chunk.data(), chunk.size(), false) != static_cast<ssize_t>(kMiB)) return;
            accepted.fetch_add(1);
        }
    });
    // Still running after 1.5 s means a write is blocked waiting for acknowledgements.
    EXPECT_EQ(writing.wait_for(1500ms), std::future_status::timeout);
    const std::size_t after = residentBytes();
    // Accepted data must stay within an eighth of kSendBacklogLimit, and the process must not have
    // grown by the whole limit.
    EXPECT_LE(accepted.load() * kMiB, kSendBacklogLimit / 8);
    EXPECT_LT(after, before + kSendBacklogLimit);
    // Shutdown must release the blocked writer, whose task then finishes within 10 s.
    transport.shutdown();
    EXPECT_EQ(writing.wait_for(10s), std::future_status::ready);
}

TEST(FarlinkPeerLink, ServerModeConnectsAndTheReaderSeesThePeerGo) {
    EnetTestPeer peer;
    ASSERT_TRUE(peer.valid());
    PunchedPath path = punchedTowards(peer.port(), FarlinkRole::ServerMode);
    std::string message;
    auto started = std::async(std::launch::async, [&] {
        return FarlinkPeerLink::farlinkPeerSessionStart(std::move(path), message);
    });
    // In Server Mode the link connects out, so the peer waits to be connected to.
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
    // The read must return within 30 s of the disconnect, with 0 for end of stream.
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
        // The message names the role and the peer's id text, and apart from the role it is the
        // same for both roles.
        EXPECT_EQ(message, role == FarlinkRole::ClientMode
                               ? "(Client Mode) Connection to Farlink peer 1111111111111111 timed out"
                               : "(Server Mode) Connection to Farlink peer 1111111111111111 timed out");
    }
}

}  // namespace
}  // namespace tavlink
