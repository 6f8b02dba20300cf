#pragma once
// One Farlink peer session: the ENet reliable-datagram protocol on the
// socket the rendezvous client punched, with exactly one peer, one channel
// and an MTU of 900 bytes. A service thread keeps the host serviced and
// queues what arrives; every write is one reliable packet.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <enet/enet.h>

#include "farlink/rendezvous_client.h"
#include "runtime/blocking_queue.h"
#include "runtime/thread.h"

namespace tavlink {

struct EnetPacketDeleter {
    void operator()(ENetPacket* packet) const { enet_packet_destroy(packet); }
};
using EnetPacketPtr = std::unique_ptr<ENetPacket, EnetPacketDeleter>;

class FarlinkPeerLink {
public:
    static constexpr int kConnectMilliseconds = 3000;
    static constexpr std::size_t kMtu = 900;
    // Received bytes the reader has not taken yet; beyond this the service
    // thread stops taking datagrams off the socket until the reader catches up.
    static constexpr std::size_t kReceiveBacklogLimit = 32u * 1024 * 1024;

    // Makes the ENet connection within 3000 ms (this side connects in Server
    // Mode, waits for the peer's connect in Client Mode) and starts the
    // service thread. None on failure, with the reason in message; the
    // socket is closed either way when the session ends.
    static std::unique_ptr<FarlinkPeerLink> farlinkPeerSessionStart(PunchedPath path, std::string& message);

    ~FarlinkPeerLink();
    FarlinkPeerLink(const FarlinkPeerLink&) = delete;
    FarlinkPeerLink& operator=(const FarlinkPeerLink&) = delete;

    // Whole packets or parts of one, in order: a packet is taken by reads
    // that together cover it; a read longer than what is left of the packet
    // fails (-1), since the peer's writes are not the reader's frames.
    // 0 at the end of the stream or once shut down.
    ssize_t read(void* buffer, std::size_t length);
    // read without waiting: kNothingYet when no packet has arrived.
    static constexpr ssize_t kNothingYet = -2;
    ssize_t tryRead(void* buffer, std::size_t length);
    // For the reader: waits at most timeout until a read would not wait.
    bool waitReadable(std::chrono::milliseconds timeout);
    // One reliable packet, flushed at once; -1 when closing, after an ENet
    // error, or when ENet refuses the packet.
    ssize_t write(const void* data, std::size_t length);
    // Wakes a reader and makes later writes fail without waiting for anything.
    void interrupt();
    // interrupt, then joins the service thread and destroys the host.
    void shutdown();

    const sockaddr_storage& localEndpoint() const { return localEndpoint_; }
    const sockaddr_storage& peerEndpoint() const { return peerEndpoint_; }

private:
    FarlinkPeerLink() = default;
    bool createHost(int socket);
    bool waitForConnect();
    void farlinkPeerServiceThread();
    int serviceOnce(ENetEvent& event);
    void destroyHost();
    ssize_t readPacketBytes(void* buffer, std::size_t length, bool wait);

    sockaddr_storage localEndpoint_{};
    sockaddr_storage peerEndpoint_{};
    ENetAddress expectedPeer_{};  // the only source the host takes datagrams from
    std::mutex hostLock_;  // around every call into the host
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    int socket_ = -1;  // the host's, for waiting outside the lock
    std::atomic<bool> closing_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::size_t> queuedBytes_{0};
    BlockingQueue<EnetPacketPtr> receiveQueue_;
    EnetPacketPtr pendingPacket_;  // used by the one reader only
    std::size_t readOffset_ = 0;
    bool ended_ = false;
    Thread serviceThread_;
    bool serviceStarted_ = false;
};

}  // namespace tavlink
