/*
 * Simulates a rendezvous server and a remote peer over loopback UDP. The simulator's thread hands
 * each datagram to handle. Under lock_, handle takes a source from a key offer to a pending entry,
 * then to registrations_ once its enciphered registration arrives, and after that records its
 * keepalives. Test threads block on changed_ in waitForRegistration or waitForKeepalives.
 * SimulatedPeer owns its own socket: it deciphers incoming datagrams with its random key and
 * enciphers outgoing ones with the recipient's key.
 */
#include "tests/support/rendezvous_simulator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include "farlink/key_agreement.h"

namespace tavlink::test {
namespace {

// Binding to port 0 lets the system pick a free port, which getsockname reads back into *port. If
// socket or bind fails, an empty UniqueFd is returned and *port is left unchanged.
UniqueFd boundUdpSocket(const char* address, std::uint16_t* port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local = ipv4Address(address, 0);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return UniqueFd();
    socklen_t length = sizeof(local);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
    *port = ntohs(local.sin_port);
    return fd;
}

// The sendto result is dropped, so a failed send shows only as an answer that never arrives.
void sendTo(int fd, const std::uint8_t* bytes, std::size_t size, const sockaddr_in& to) {
    ::sendto(fd, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

}  // namespace

sockaddr_in ipv4Address(const char* dotted, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

// Reads sin_port whatever the family, so the result is meaningful only for an IPv4 address.
std::uint16_t portOf(const sockaddr_storage& address) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}
std::uint16_t portOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

// Port and address are both compared in network byte order as stored, so neither needs converting.
// Any family other than AF_INET never matches.
bool sameIpv4(const sockaddr_storage& a, const sockaddr_in& b) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    return a.ss_family == AF_INET && x.sin_port == b.sin_port && x.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The socket, the port and the random source are all ready before the thread starts, so serve
// never sees them half made.
RendezvousSimulator::RendezvousSimulator() {
    fd_ = boundUdpSocket("127.0.0.1", &port_);
    random_.seed();
    thread_ = std::thread([this] { serve(); });
}

// Joining inside the destructor body keeps fd_ open while serve may still read it. The join can
// wait for one poll period, because stop_ is checked only between polls.
RendezvousSimulator::~RendezvousSimulator() {
    stop_.store(true);
    thread_.join();
}

void RendezvousSimulator::serve() {
    while (!stop_.load()) {
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        DatagramBytes bytes{};
        sockaddr_in source{};
        socklen_t length = sizeof(source);
        ssize_t n = ::recvfrom(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
        // Datagrams of any other length, truncated ones included, are dropped unanswered.
        if (n == static_cast<ssize_t>(kDatagramSize)) handle(bytes, source);
    }
}

void RendezvousSimulator::handle(const DatagramBytes& bytes, const sockaddr_in& source) {
    std::unique_lock<std::mutex> lock(lock_);
    // A key offer carries the client's public key from byte 5. The simulator makes its own key
    // pair and derives the session key. It answers in clear with a new session id, big-endian at
    // bytes 1 to 4, and its own public key from byte 5. If either key step fails, the offer gets
    // no answer.
    if (bytes[0] == kKeyOffer) {
        KeyAgreement keys;
        std::array<std::uint8_t, 32> ownPublic{};
        Registration pending;
        if (keys.makeKeyPair(FarlinkRandom::random, &random_, ownPublic) != 0 ||
            keys.computeShared(&bytes[5], FarlinkRandom::random, &random_, pending.key) != 0) {
            return;
        }
        // Each offer, even a repeat from the same source, gets a fresh id and a separate pending
        // entry.
        pending.sessionId = nextSessionId_++;
        pending.keyOffer = bytes;
        pending.source = source;
        pending_.push_back(pending);
        DatagramBytes reply{};
        reply[0] = kKeyReply;
        writeBe32(&reply[1], pending.sessionId);
        std::copy(ownPublic.begin(), ownPublic.end(), reply.begin() + 5);
        sendTo(fd_.get(), reply.data(), reply.size(), source);
        return;
    }
    // Everything else is enciphered with the key agreed with that source.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->source.sin_port != source.sin_port || it->source.sin_addr.s_addr != source.sin_addr.s_addr) continue;
        DatagramBytes clear{};
        decryptRendezvousDatagram(it->key, bytes.data(), clear.data());
        if (clear[0] != kRegistration) return;
        Registration done = *it;
        done.registration = clear;
        done.at = Clock::now();
        pending_.erase(it);
        registrations_.push_back(done);
        DatagramBytes reply{}, enciphered{};
        reply[0] = kRegistrationReply;
        encryptRendezvousDatagram(done.key, reply.data(), enciphered.data());
        sendTo(fd_.get(), enciphered.data(), enciphered.size(), source);
        changed_.notify_all();
        return;
    }
    // A keepalive is recorded and waiters are woken even when answers are off. Tests can therefore
    // count keepalives while answerKeepalives(false) keeps the server silent.
    for (const Registration& r : registrations_) {
        if (r.source.sin_port != source.sin_port || r.source.sin_addr.s_addr != source.sin_addr.s_addr) continue;
        DatagramBytes clear{};
        decryptRendezvousDatagram(r.key, bytes.data(), clear.data());
        if (clear[0] != kServerKeepalive) return;
        keepalives_.push_back({clear, Clock::now()});
        changed_.notify_all();
        if (!answerKeepalives_.load()) return;
        DatagramBytes reply{}, enciphered{};
        reply[0] = kServerKeepaliveAnswer;
        encryptRendezvousDatagram(r.key, reply.data(), enciphered.data());
        sendTo(fd_.get(), enciphered.data(), enciphered.size(), source);
        return;
    }
}

// index counts registrations in arrival order: 0 waits for the first, 1 for the second. The entry
// is returned as a copy.
std::optional<RendezvousSimulator::Registration> RendezvousSimulator::waitForRegistration(
    std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!changed_.wait_for(lock, timeout, [&] { return registrations_.size() > index; })) return std::nullopt;
    return registrations_[index];
}

bool RendezvousSimulator::waitForKeepalives(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return keepalives_.size() >= count; });
}

std::vector<RendezvousSimulator::Keepalive> RendezvousSimulator::keepalives() {
    std::lock_guard<std::mutex> guard(lock_);
    return keepalives_;
}

void RendezvousSimulator::introduce(const Registration& to, const SessionKey& peerKey, const sockaddr_in& endpointA,
                                    const sockaddr_in& endpointB, std::size_t size) {
    // Both buffers are kDatagramSize + 8 bytes, so size may run up to 8 bytes past a normal
    // datagram. A smaller size sends only the first size bytes. Bytes 1 to 4 stay zero.
    std::uint8_t clear[kDatagramSize + 8] = {};
    clear[0] = kPeerIntroduction;
    std::memcpy(&clear[5], peerKey.data(), peerKey.size());
    // Each endpoint is packed as 2 port bytes then 4 address bytes, copied straight from
    // sockaddr_in and so in network byte order. A sits at 37 to 42 and B at 43 to 48, after the
    // peer key that starts at byte 5.
    std::memcpy(&clear[37], &endpointA.sin_port, 2);
    std::memcpy(&clear[39], &endpointA.sin_addr, 4);
    std::memcpy(&clear[43], &endpointB.sin_port, 2);
    std::memcpy(&clear[45], &endpointB.sin_addr, 4);
    std::uint8_t enciphered[kDatagramSize + 8] = {};
    encryptRendezvousDatagram(to.key, clear, enciphered);
    sendTo(fd_.get(), enciphered, size, to.source);
}

SimulatedPeer::SimulatedPeer(const char* bindAddress) {
    fd_ = boundUdpSocket(bindAddress, &port_);
    int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    std::random_device device;
    // Each key byte is the low 8 bits of one random_device draw.
    for (auto& b : key_) b = static_cast<std::uint8_t>(device());
}

// For a socket bound elsewhere, the port is read back from the socket itself.
SimulatedPeer::SimulatedPeer(UniqueFd socket) : fd_(std::move(socket)) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    std::random_device device;
    for (auto& b : key_) b = static_cast<std::uint8_t>(device());
}

std::optional<SimulatedPeer::Received> SimulatedPeer::receive(std::chrono::milliseconds timeout) {
    pollfd entry{fd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    DatagramBytes enciphered{};
    Received received;
    iovec io{enciphered.data(), enciphered.size()};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_name = &received.source;
    message.msg_namelen = sizeof(received.source);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // A receive error, or any datagram not exactly kDatagramSize long, yields nothing.
    if (::recvmsg(fd_.get(), &message, 0) != static_cast<ssize_t>(kDatagramSize)) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            // destination stays zero when no IP_PKTINFO message comes with the datagram.
            received.destination = info.ipi_addr;
        }
    }
    // Deciphering with the peer's own key matches senders that encipher with the recipient's key,
    // as send does.
    decryptRendezvousDatagram(key_, enciphered.data(), received.datagram.data());
    return received;
}

bool SimulatedPeer::send(const DatagramBytes& clear, const SessionKey& recipientKey, const sockaddr_in& to) {
    DatagramBytes enciphered{};
    encryptRendezvousDatagram(recipientKey, clear.data(), enciphered.data());
    return ::sendto(fd_.get(), enciphered.data(), enciphered.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(enciphered.size());
}

}  // namespace tavlink::test
