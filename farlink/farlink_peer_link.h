#pragma once
// One Farlink peer session: the ENet reliable-datagram protocol on the
// socket the rendezvous client punched, with exactly one peer, one channel
// and an MTU of 900 bytes. A service thread keeps the host serviced and
// queues what arrives; every write is one reliable packet.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <enet/enet.h>

#include "farlink/rendezvous_client.h"
#include "runtime/blocking_queue.h"
#include "runtime/limits.h"
#include "runtime/thread.h"

namespace tavlink {

struct EnetPacketDeleter {
    void operator()(ENetPacket* packet) const { enet_packet_destroy(packet); }
};
using EnetPacketPtr = std::unique_ptr<ENetPacket, EnetPacketDeleter>;

class FarlinkPeerLink {
public:
    static constexpr std::size_t kMtu = 900;

    // Makes the ENet connection within 3000 ms (this side connects in Server
    // Mode, waits for the peer's connect in Client Mode) and starts the
    // service thread. None on failure, with the reason in message; the
    // socket is closed either way when the session ends.
    static std::unique_ptr<FarlinkPeerLink> farlinkPeerSessionStart(PunchedPath path, std::string& message);

    ~FarlinkPeerLink();
    FarlinkPeerLink(const FarlinkPeerLink&) = delete;
    FarlinkPeerLink& operator=(const FarlinkPeerLink&) = delete;

    // Packets in order, each taken by one read of exactly its length, or by a
    // read of a first part and then one read of exactly the rest: each packet
    // is one write of the peer (a frame, or a TLS record). Any other length
    // fails (-1) and drops the packet. 0 at the end of the stream or once
    // shut down.
    ssize_t read(void* buffer, std::size_t length);
    // read without waiting: kNothingYet when no packet has arrived.
    static constexpr ssize_t kNothingYet = -2;
    ssize_t tryRead(void* buffer, std::size_t length);
    // For the reader: waits at most timeout until a read would not wait.
    bool waitReadable(std::chrono::milliseconds timeout);
    // One reliable packet, flushed at once; -1 when closing, after an ENet
    // error, or when ENet refuses the packet. Never waits: writers call
    // waitForSendRoom first, outside any lock a reader needs.
    ssize_t write(const void* data, std::size_t length);
    // Waits while kFarlinkSendWindow or more written bytes are unacknowledged; false
    // once the link is closing or has failed.
    bool waitForSendRoom();
    std::size_t unacknowledgedBytes() const { return unacknowledged_.load(std::memory_order_acquire); }
    // Wakes a reader and makes later writes fail without waiting for anything.
    void interrupt();
    // interrupt, then joins the service thread and destroys the host.
    void shutdown();

    const sockaddr_storage& localEndpoint() const { return localEndpoint_; }
    const sockaddr_storage& peerEndpoint() const { return peerEndpoint_; }

private:
    FarlinkPeerLink() = default;
    bool createHost(int socket);
    // Ties the adopted socket to the peer endpoint, so the kernel drops what
    // anyone else sends, and has the kernel drop datagrams larger than ENet's
    // receive buffer, on which ENet's receive would fail.
    void restrictToPeer(int socket);
    // Datagrams queued before restrictToPeer: those ENet cannot take are
    // dropped from the head of the queue before each of its receives, until
    // the queue has once been empty (from then on the kernel filters).
    void dropUnreceivableHead();
    static int interceptForeign(ENetHost* host, ENetEvent* event);
    static void packetReleased(ENetPacket* packet);
    void wakeWriters();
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
    std::atomic<std::size_t> unacknowledged_{0};
    std::mutex sendRoomLock_;  // inside hostLock_: ENet releases packets under it
    std::condition_variable sendRoom_;
    bool headChecked_ = false;  // under hostLock_: the pre-adoption queue is gone
    bool kernelFiltered_ = false;  // under hostLock_
    BlockingQueue<EnetPacketPtr> receiveQueue_;
    EnetPacketPtr pendingPacket_;  // used by the one reader only
    std::size_t readOffset_ = 0;
    bool ended_ = false;
    Thread serviceThread_;
    bool serviceStarted_ = false;
};

}  // namespace tavlink
