/*
 * Runs an ENet connection with one peer over a UDP socket punched elsewhere, which replaces the
 * socket ENet opens and is narrowed to the peer both in the kernel and in ENet's intercept hook.
 * farlinkPeerSessionStart builds the host, connects, and only then starts the service thread.
 * Every later call into the host happens under hostLock_. The service thread queues received
 * packets for the single reader, counting their bytes in queuedBytes_. Writers are throttled by
 * unacknowledged_, which ENet's packet free callback lowers. shutdown joins the thread before the
 * host is destroyed.
 */
#include "farlink/farlink_peer_link.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "farlink/base58.h"
#include "runtime/limits.h"

namespace tavlink {
namespace {

// How long the service thread waits for traffic between passes: ENet's
// resends and pings run from the passes.
constexpr int kPassWaitMilliseconds = 20;
constexpr int kSocketBuffer = 262144;
// A UDP socket's filter sees each datagram from its UDP header on.
constexpr std::uint32_t kUdpHeader = 8;

void initialiseEnet() {
    static std::once_flag once;
    std::call_once(once, [] { enet_initialize(); });
}

// Treats the storage as IPv4. ENet keeps the host in network order, as sockaddr_in does, but wants
// the port in host order.
ENetAddress enetAddressOf(const sockaddr_storage& storage) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    ENetAddress address{};
    address.host = in.sin_addr.s_addr;
    address.port = ntohs(in.sin_port);
    return address;
}

const char* modeLabel(FarlinkRole role) { return role == FarlinkRole::ClientMode ? "(Client Mode)" : "(Server Mode)"; }

// What the kernel reports on a connected UDP socket after an ICMP error (or
// a passing local shortage): anyone who can guess the two endpoints can forge
// one, and a NAT sends them in passing, so they never end the link; ENet's
// own time-out tells a peer that is really gone.
bool transientSocketError(int error) {
    switch (error) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EPROTO:
        case EMSGSIZE:
        case EACCES:
        case EPERM:
        case ENOBUFS:
        case ENOMEM:
        case EINTR:
            return true;
        default:
            return false;
    }
}

// Output is cut at 254 characters. b is passed even to formats with only one conversion, where it
// is ignored.
std::string formatted(const char* format, const char* a, int b = 0) {
    char text[255];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

}  // namespace

std::unique_ptr<FarlinkPeerLink> FarlinkPeerLink::farlinkPeerSessionStart(PunchedPath path, std::string& message) {
    initialiseEnet();
    std::unique_ptr<FarlinkPeerLink> link(new FarlinkPeerLink());
    link->localEndpoint_ = path.localAddress;
    link->peerEndpoint_ = path.peerAddress;
    link->expectedPeer_ = enetAddressOf(path.peerAddress);
    const std::string peerText = encodeBase58(path.peerId.data(), path.peerId.size());

    // release hands the descriptor over for good: createHost closes it itself on failure, and
    // otherwise the host owns it.
    if (!link->createHost(path.socket.release())) {
        message = formatted("Error %s occurred creating Farlink host", modeLabel(path.role));
        return nullptr;
    }
    if (path.role == FarlinkRole::ServerMode) {
        std::lock_guard<std::mutex> guard(link->hostLock_);
        // Only Server Mode connects; in Client Mode, peer_ stays null until waitForConnect sees
        // the peer's connect event.
        link->peer_ = enet_host_connect(link->host_, &link->expectedPeer_, 1, 0);
        if (!link->peer_) {
            char dotted[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(path.peerAddress).sin_addr, dotted,
                      sizeof(dotted));
            message = formatted("(Server Mode) Peer error while trying Farlink at %s:%d", dotted,
                                link->expectedPeer_.port);
            return nullptr;
        }
    }
    if (!link->waitForConnect()) {
        if (path.role == FarlinkRole::ServerMode) {
            std::lock_guard<std::mutex> guard(link->hostLock_);
            enet_peer_reset(link->peer_);
        }
        message = formatted(path.role == FarlinkRole::ClientMode ? "(Client Mode) Connection to Farlink peer %s timed out"
                                                                  : "(Server Mode) Connection to Farlink peer %s timed out",
                            peerText.c_str());
        return nullptr;
    }
    FarlinkPeerLink* raw = link.get();
    // The thread gets a raw pointer; the destructor's shutdown joins it before the object is
    // freed.
    link->serviceStarted_ = link->serviceThread_.start("", [raw] { raw->farlinkPeerServiceThread(); }) == 0;
    if (!link->serviceStarted_) {
        message = formatted("Error %s occurred creating Farlink host", modeLabel(path.role));
        return nullptr;
    }
    return link;
}

// The host adopts the punched socket in place of the one ENet opened.
bool FarlinkPeerLink::createHost(int socket) {
    // Creates one peer slot and one channel with no bandwidth limits; ENet's own socket is then
    // destroyed and the punched one takes its place.
    host_ = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!host_) {
        ::close(socket);
        return false;
    }
    enet_socket_destroy(host_->socket);
    host_->socket = socket;
    socket_ = socket;
    enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(socket, ENET_SOCKOPT_RCVBUF, kSocketBuffer);
    enet_socket_set_option(socket, ENET_SOCKOPT_SNDBUF, kSocketBuffer);
    // If the socket's own address cannot be read, the punched local endpoint is used instead.
    if (enet_socket_get_address(socket, &host_->address) < 0) host_->address = enetAddressOf(localEndpoint_);
    host_->mtu = kMtu;
    enet_peer_reset(&host_->peers[0]);  // the peer slot takes the host's MTU
    restrictToPeer(socket);
    host_->intercept = interceptForeign;
    host_->peers[0].data = this;
    return true;
}

// The filter loads the datagram length and returns 0, dropping it, when the length exceeds the UDP
// header plus ENet's maximum MTU; anything else is taken whole. kernelFiltered_ is set only if
// both connect and the filter succeed; otherwise dropUnreceivableHead never stops checking.
void FarlinkPeerLink::restrictToPeer(int socket) {
    const auto& peer = reinterpret_cast<const sockaddr_in&>(peerEndpoint_);
    const bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kUdpHeader + ENET_PROTOCOL_MAXIMUM_MTU, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    const bool filtered = ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
    kernelFiltered_ = connected && filtered;
}

// MSG_PEEK with MSG_TRUNC reports the head datagram's full length without taking it. A datagram
// that is too long is then taken with a one-byte recv, which discards the rest. Checking stops for
// good only once the queue is found empty with the kernel filter in place.
void FarlinkPeerLink::dropUnreceivableHead() {
    if (headChecked_ || socket_ < 0) return;
    while (true) {
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(socket_, &byte, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && kernelFiltered_) headChecked_ = true;
            return;
        }
        if (static_cast<std::size_t>(n) <= ENET_PROTOCOL_MAXIMUM_MTU) return;
        ::recv(socket_, &byte, 1, MSG_DONTWAIT);
    }
}

// Datagrams from anywhere but the punched peer never reach the protocol, so
// no third party can take the single peer slot. Runs after each receive, so
// the next datagram is looked at before ENet receives it.
int FarlinkPeerLink::interceptForeign(ENetHost* host, ENetEvent*) {
    // By ENet's intercept contract, 1 marks the datagram as handled so it is skipped, and 0 lets
    // ENet process it. With no link in the slot, everything is skipped.
    auto* link = static_cast<FarlinkPeerLink*>(host->peers[0].data);
    if (!link) return 1;
    link->dropUnreceivableHead();
    const ENetAddress& expected = link->expectedPeer_;
    return host->receivedAddress.host == expected.host && host->receivedAddress.port == expected.port ? 0 : 1;
}

int FarlinkPeerLink::serviceOnce(ENetEvent& event) {
    std::lock_guard<std::mutex> guard(hostLock_);
    if (!host_) return -1;
    // Set again before each pass so that interceptForeign finds this link in the slot.
    host_->peers[0].data = this;
    dropUnreceivableHead();
    std::memset(&event, 0, sizeof(event));
    // errno is cleared so that an error left over from earlier is not read as this pass's cause.
    errno = 0;
    // A zero timeout keeps hostLock_ held only briefly; all waiting happens in poll, outside the
    // lock.
    const int rc = enet_host_service(host_, &event, 0);
    // The datagram or send that met the error is as if lost; ENet resends.
    if (rc < 0 && transientSocketError(errno)) return 0;
    return rc;
}

bool FarlinkPeerLink::waitForConnect() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFarlinkConnectMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        ENetEvent event;
        int rc = serviceOnce(event);
        if (rc < 0) return false;
        // Any event other than a connect ends the wait as a failure; a received packet is freed
        // first.
        if (rc > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                peer_ = event.peer;
                return true;
            }
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            return false;
        }
        // Waits up to 20 ms for a datagram without holding the lock; the result is unused because
        // the next pass services the host either way.
        pollfd entry{socket_, POLLIN, 0};
        ::poll(&entry, 1, kPassWaitMilliseconds);
    }
    return false;
}

// After an ENet error the thread only ends: the host stays until shutdown,
// so a writer never touches a destroyed host.
void FarlinkPeerLink::farlinkPeerServiceThread() {
    while (!closing_.load(std::memory_order_acquire)) {
        // While unread data exceeds kFarlinkReceiveBacklogLimit bytes, the host is not serviced at
        // all, so new datagrams wait in the socket buffer.
        if (queuedBytes_.load(std::memory_order_acquire) > kFarlinkReceiveBacklogLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPassWaitMilliseconds));
            continue;
        }
        ENetEvent event;
        int rc = serviceOnce(event);
        if (rc < 0) {
            // failed_ makes later writes and waitForSendRoom give up, pushStop signals the reader,
            // and wakeWriters releases writers that are already waiting.
            failed_.store(true, std::memory_order_release);
            receiveQueue_.pushStop();
            wakeWriters();
            return;
        }
        // interrupt may run during serviceOnce, so closing_ is checked again; a packet received
        // then is freed instead of queued.
        if (closing_.load(std::memory_order_acquire)) {
            if (rc > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            return;
        }
        if (rc > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                // Counted before the push, so the reader's fetch_sub after its pop can never take
                // the count below zero.
                queuedBytes_.fetch_add(event.packet->dataLength, std::memory_order_acq_rel);
                receiveQueue_.push(EnetPacketPtr(event.packet));
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                receiveQueue_.pushStop();
            }
            continue;  // more may be waiting
        }
        pollfd entry{socket_, POLLIN, 0};
        ::poll(&entry, 1, kPassWaitMilliseconds);
    }
}

ssize_t FarlinkPeerLink::read(void* buffer, std::size_t length) { return readPacketBytes(buffer, length, true); }

ssize_t FarlinkPeerLink::tryRead(void* buffer, std::size_t length) { return readPacketBytes(buffer, length, false); }

bool FarlinkPeerLink::waitReadable(std::chrono::milliseconds timeout) {
    // In each of these cases a read returns at once, either from the pending packet or with 0.
    if (closing_.load(std::memory_order_acquire) || ended_ || pendingPacket_) return true;
    return receiveQueue_.waitNotEmptyFor(timeout);
}

ssize_t FarlinkPeerLink::readPacketBytes(void* buffer, std::size_t length, bool wait) {
    if (closing_.load(std::memory_order_acquire) || ended_) return 0;
    // Taking the pending packet out first means any failing read below drops it. For a 10-byte
    // packet, read(4) returns 4 and leaves it pending at offset 4; then only read(6) succeeds, and
    // read(5) fails with EPROTO.
    EnetPacketPtr packet = std::move(pendingPacket_);
    std::size_t offset = readOffset_;
    if (!packet) {
        if (!wait && receiveQueue_.empty()) return kNothingYet;
        packet = receiveQueue_.pop();
        if (!packet) {
            ended_ = true;
            return 0;
        }
        queuedBytes_.fetch_sub(packet->dataLength, std::memory_order_acq_rel);
        offset = 0;
    }
    const std::size_t left = packet->dataLength - offset;
    // A first part of a fresh packet may be read; what is pending only whole.
    if (length > left || (offset > 0 && length != left)) {
        errno = EPROTO;
        return -1;
    }
    if (length > 0) std::memcpy(buffer, packet->data + offset, length);
    if (length < left) {
        pendingPacket_ = std::move(packet);
        readOffset_ = offset + length;
    }
    return static_cast<ssize_t>(length);
}

ssize_t FarlinkPeerLink::write(const void* data, std::size_t length) {
    if (closing_.load(std::memory_order_acquire) || failed_.load(std::memory_order_acquire)) return -1;
    ENetPacket* packet = enet_packet_create(length ? data : nullptr, length, ENET_PACKET_FLAG_RELIABLE);
    if (!packet) return -1;
    // ENet releases a reliable packet once the peer acknowledged all of it,
    // or when it drops the peer.
    packet->userData = this;
    packet->freeCallback = packetReleased;
    // Counted before sending because destroying the packet on the failure path below also runs
    // packetReleased, which takes the count back. The same callback lowers the count once the peer
    // has acknowledged the packet.
    unacknowledged_.fetch_add(length, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> guard(hostLock_);
    if (!host_ || !peer_ || failed_.load(std::memory_order_acquire) || enet_peer_send(peer_, 0, packet) < 0) {
        enet_packet_destroy(packet);
        return -1;
    }
    enet_host_flush(host_);
    return static_cast<ssize_t>(length);
}

// ENet can free the packet, and so run this callback, under hostLock_ during a service pass, a
// failed write or host destruction. A thread holding sendRoomLock_ must therefore not wait for
// hostLock_.
void FarlinkPeerLink::packetReleased(ENetPacket* packet) {
    auto* link = static_cast<FarlinkPeerLink*>(packet->userData);
    link->unacknowledged_.fetch_sub(packet->dataLength, std::memory_order_acq_rel);
    link->wakeWriters();
}

void FarlinkPeerLink::wakeWriters() {
    std::lock_guard<std::mutex> guard(sendRoomLock_);
    sendRoom_.notify_all();
}

bool FarlinkPeerLink::waitForSendRoom() {
    std::unique_lock<std::mutex> lock(sendRoomLock_);
    while (true) {
        if (closing_.load(std::memory_order_acquire) || failed_.load(std::memory_order_acquire)) return false;
        if (unacknowledged_.load(std::memory_order_acquire) < kFarlinkSendWindow) return true;
        // The one-second wait only bounds how long a missed change could go unseen; every change
        // to unacknowledged_, closing_ or failed_ is followed by wakeWriters.
        sendRoom_.wait_for(lock, std::chrono::seconds(1));
    }
}

void FarlinkPeerLink::interrupt() {
    // Only the first call pushes the stop, but writers are woken on every call.
    if (!closing_.exchange(true, std::memory_order_acq_rel)) receiveQueue_.pushStop();
    wakeWriters();
}

void FarlinkPeerLink::shutdown() {
    interrupt();
    // The join comes before destroyHost so that the service thread never uses a freed host.
    // Clearing serviceStarted_ lets the destructor call shutdown a second time without joining
    // again.
    if (serviceStarted_) {
        serviceThread_.join();
        serviceStarted_ = false;
    }
    destroyHost();
}

void FarlinkPeerLink::destroyHost() {
    std::lock_guard<std::mutex> guard(hostLock_);
    if (!host_) return;
    enet_host_destroy(host_);  // closes the adopted socket
    host_ = nullptr;
    peer_ = nullptr;
}

// This also cleans up a link that farlinkPeerSessionStart gave up on, since that link is destroyed
// as its unique_ptr goes out of scope.
FarlinkPeerLink::~FarlinkPeerLink() { shutdown(); }

}  // namespace tavlink
