#pragma once
// The Farlink peer link as a connection's Transport: the client protocol's
// frames travel as ENet packets, one write a packet.
#include <functional>
#include <memory>

#include "farlink/farlink_peer_link.h"
#include "farlink/rendezvous_client.h"
#include "net/transport/transport.h"

namespace tavlink {

// The link's local address, for every kind of peer transport: -1 when the
// caller's room is smaller than a socket address storage.
int farlinkLocalAddress(const FarlinkPeerLink& link, sockaddr_storage* address, socklen_t* length);

class FarlinkPeerTransport final : public Transport {
public:
    explicit FarlinkPeerTransport(std::unique_ptr<FarlinkPeerLink> link) : link_(std::move(link)) {}

    int setNoDelay() override { return 0; }
    void shutdown() override { link_->shutdown(); }
    int localAddress(sockaddr_storage* address, socklen_t* length) override {
        return farlinkLocalAddress(*link_, address, length);
    }
    int handshake() override { return 1; }
    ssize_t read(void* buffer, std::size_t length) override { return link_->read(buffer, length); }
    // One packet a frame.
    bool framesArriveWhole() const override { return true; }
    ssize_t write(const void* data, std::size_t length, bool) override {
        return link_->waitForSendRoom() ? link_->write(data, length) : -1;
    }
    void close() override {}
    std::string describe() const override { return "(Farlink)"; }
    void interrupt() override { link_->interrupt(); }

    FarlinkPeerLink& link() { return *link_; }

private:
    std::unique_ptr<FarlinkPeerLink> link_;
};

using FarlinkTransportMaker = std::function<std::unique_ptr<Transport>(std::unique_ptr<FarlinkPeerLink>)>;

// The hand-over every kind goes through: reserves a connection slot, makes
// the ENet session on the punched path, wraps it (makeTransport), runs
// setNoDelay and the handshake and gives the connection to the
// ConnectionManager; a failure is logged and the link released.
void farlinkHandOver(PunchedPath path, const FarlinkTransportMaker& makeTransport);

// The plain kind's hand-over.
void onFarlinkPeerReady(PunchedPath path);

}  // namespace tavlink
