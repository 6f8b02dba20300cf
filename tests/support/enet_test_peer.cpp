/*
 * Wraps an ENet host with one peer slot for tests. The host is driven either directly from the
 * test thread or, after bridgeFrames, by a pump thread that joins the ENet link to a Unix stream
 * socket. The direct calls go through serviceFor, which waits for the next event and leaves its
 * handling to the caller; packets the caller does not want are destroyed to free their memory.
 * peer_ is set by connect or by the first connect event. The destructor stops and joins the pump
 * thread before destroying the host.
 */
#include "tests/support/enet_test_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace tavlink::test {
namespace {

// Loops over short reads. Returns false on end of file or any read error, and drops whatever part
// was already read.
bool readExactly(int fd, std::uint8_t* at, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::read(fd, at, length);
        if (n <= 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t le32(const std::uint8_t* p) {
    // Reads a little-endian 32-bit value: the bytes 10 00 00 00 give 16.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

sockaddr_storage loopback(std::uint16_t port) {
    // Port 0 lets the kernel choose a port at bind time.
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

}  // namespace

PunchedPath punchedLoopbackPath(std::uint16_t peerPort, FarlinkRole role) {
    PunchedPath path;
    path.socket = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage local = loopback(0);
    ::bind(path.socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof(sockaddr_in));
    // The kernel picks the local port at bind, and getsockname reads it back, so localAddress
    // carries the real port. sizeof(sockaddr_in) is passed because only the IPv4 part of the
    // storage is used.
    socklen_t length = sizeof(local);
    ::getsockname(path.socket.get(), reinterpret_cast<sockaddr*>(&local), &length);
    path.localAddress = local;
    path.peerAddress = loopback(peerPort);
    path.role = role;
    return path;
}

EnetTestPeer::EnetTestPeer() {
    static std::once_flag once;
    // enet_initialize runs once per process, however many peers are created.
    std::call_once(once, [] { enet_initialize(); });
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 0;
    // One peer, one channel, and 0 for both bandwidth limits, which ENet treats as unlimited. Port
    // 0 leaves the choice to the system, and port_ copies the port the host reports. If creation
    // fails, host_ stays null and valid() is false.
    host_ = enet_host_create(&address, 1, 1, 0, 0);
    if (host_) port_ = host_->address.port;
}

EnetTestPeer::~EnetTestPeer() {
    stop_.store(true);
    if (pumpThread_.joinable()) pumpThread_.join();
    if (host_) enet_host_destroy(host_);
}

// dup gives a separate descriptor for the same socket, so closing it leaves the host's socket
// open.
UniqueFd EnetTestPeer::dupSocket() const { return UniqueFd(::dup(host_->socket)); }

// Services in 20 ms steps and returns the first event of any kind. Callers loop on it with their
// full timeout, so the limit starts again after every event a caller skips.
std::optional<ENetEvent> EnetTestPeer::serviceFor(Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ENetEvent event{};
        if (enet_host_service(host_, &event, 20) > 0) return event;
    }
    return std::nullopt;
}

bool EnetTestPeer::connect(const sockaddr_in& to, Ms timeout) {
    ENetAddress address{};
    address.host = to.sin_addr.s_addr;
    address.port = ntohs(to.sin_port);
    // Connects with one channel and 0 as the connect data; a null peer means no slot was free.
    peer_ = enet_host_connect(host_, &address, 1, 0);
    return peer_ && waitForConnect(timeout);
}

bool EnetTestPeer::waitForConnect(Ms timeout) {
    while (auto event = serviceFor(timeout)) {
        if (event->type == ENET_EVENT_TYPE_CONNECT) {
            peer_ = event->peer;
            enet_host_flush(host_);  // the acknowledgement completes the other side's connect
            return true;
        }
        // A packet that arrives before the connect event is dropped.
        if (event->type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event->packet);
    }
    return false;
}

bool EnetTestPeer::send(const std::vector<std::uint8_t>& bytes) {
    // The reliable flag makes ENet resend the packet until it is acknowledged. If there is no peer
    // or the send is refused, ENet has not taken the packet, so it is destroyed here; on success
    // ENet owns it. Flushing sends it now rather than at the next service call.
    ENetPacket* packet = enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (!peer_ || enet_peer_send(peer_, 0, packet) < 0) {
        enet_packet_destroy(packet);
        return false;
    }
    enet_host_flush(host_);
    return true;
}

std::optional<std::vector<std::uint8_t>> EnetTestPeer::receive(Ms timeout) {
    while (auto event = serviceFor(timeout)) {
        // Connect and other events are skipped, and the packet is copied out before it is
        // destroyed.
        if (event->type == ENET_EVENT_TYPE_DISCONNECT) return std::nullopt;
        if (event->type != ENET_EVENT_TYPE_RECEIVE) continue;
        std::vector<std::uint8_t> bytes(event->packet->data, event->packet->data + event->packet->dataLength);
        enet_packet_destroy(event->packet);
        return bytes;
    }
    return std::nullopt;
}

bool EnetTestPeer::waitForDisconnect(Ms timeout) {
    while (auto event = serviceFor(timeout)) {
        if (event->type == ENET_EVENT_TYPE_DISCONNECT) return true;
        if (event->type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event->packet);
    }
    return false;
}

bool EnetTestPeer::serviceUntil(const std::function<bool()>& done, Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done is checked before each step, so a condition already true returns true at once, even
    // with a zero timeout. Steps are 10 ms, and received packets are dropped.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ENetEvent event{};
        if (enet_host_service(host_, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
    }
    return true;
}

bool EnetTestPeer::disconnect(Ms timeout) {
    if (!peer_) return false;
    // enet_peer_disconnect queues a disconnect that the peer must acknowledge, and
    // waitForDisconnect services until the disconnect event arrives.
    enet_peer_disconnect(peer_, 0);
    return waitForDisconnect(timeout);
}

int EnetTestPeer::bridgeFrames() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    // pair[1] stays with the pump thread; the caller owns pair[0] and closes it when done.
    bridge_ = UniqueFd(pair[1]);
    pumpThread_ = std::thread([this] { pump(); });
    return pair[0];
}

// Packets go into the stream as they are; the stream is cut back into
// frames (8 size bytes, then the compressed or plain body) for sending.
void EnetTestPeer::pump() {
    while (!stop_.load()) {
        ENetEvent event{};
        // Drains every pending event without blocking before looking at the stream. A disconnect
        // shuts the stream down both ways, so the reader on the other end sees end of file; the
        // pump keeps running until stop_ is set.
        while (enet_host_service(host_, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                const std::uint8_t* p = event.packet->data;
                std::size_t left = event.packet->dataLength;
                while (left > 0) {
                    // A failed send leaves the rest of the packet unsent, and the packet is still
                    // destroyed.
                    ssize_t n = ::send(bridge_.get(), p, left, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    p += n;
                    left -= static_cast<std::size_t>(n);
                }
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                ::shutdown(bridge_.get(), SHUT_RDWR);
            }
        }
        // The host socket is polled so that an arriving datagram ends the wait early and the next
        // pass services it; only the bridge side is acted on below.
        pollfd entries[2] = {{bridge_.get(), POLLIN, 0}, {host_->socket, POLLIN, 0}};
        if (::poll(entries, 2, 10) <= 0 || !(entries[0].revents & POLLIN)) continue;
        std::vector<std::uint8_t> frame(8);
        // A failed header read, such as end of file from a closed stream, waits 10 ms and tries
        // again, so a closed bridge is retried every 10 ms until stop_ is set.
        if (!readExactly(bridge_.get(), frame.data(), 8)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const std::uint32_t compressed = le32(frame.data());
        // A nonzero first word is the compressed body length. Zero means the body is plain and its
        // length is the second word. For example, the header 00 00 00 00 20 00 00 00 gives a
        // 32-byte body and a 40-byte packet.
        const std::uint32_t body = compressed ? compressed : le32(frame.data() + 4);
        frame.resize(8 + body);
        if (!readExactly(bridge_.get(), frame.data() + 8, body)) continue;
        // Header and body go out as one reliable packet; a short body read drops the frame.
        send(frame);
    }
}

}  // namespace tavlink::test
