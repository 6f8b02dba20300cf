#include "farlink/farlink_peer_transport.h"

#include <cstring>

#include "net/connection/connection_creation.h"
#include "runtime/logger.h"

namespace tavlink {

int farlinkLocalAddress(const FarlinkPeerLink& link, sockaddr_storage* address, socklen_t* length) {
    if (*length < static_cast<socklen_t>(sizeof(sockaddr_storage))) return -1;
    std::memcpy(address, &link.localEndpoint(), sizeof(sockaddr_storage));
    *length = sizeof(sockaddr_storage);
    return 0;
}

void farlinkHandOver(PunchedPath path, const FarlinkTransportMaker& makeTransport) {
    const sockaddr_storage peerAddress = path.peerAddress;
    // A peer that reached us is an inbound client like any other: a source of
    // its own (its endpoint), counted and displaceable under the same rules.
    std::optional<ConnectionSlot> slot = reserveConnectionSlot(peerAddress, ConnectionOrigin::Accepted);
    if (!slot) return;  // the punched socket closes with the path
    std::string message;
    auto link = FarlinkPeerLink::farlinkPeerSessionStart(std::move(path), message);
    if (!link) {
        logInfo("%s", message.c_str());
        return;
    }
    startConnection(makeTransport(std::move(link)), peerAddress, std::move(*slot));
}

void onFarlinkPeerReady(PunchedPath path) {
    farlinkHandOver(std::move(path), [](std::unique_ptr<FarlinkPeerLink> link) -> std::unique_ptr<Transport> {
        return std::make_unique<FarlinkPeerTransport>(std::move(link));
    });
}

}  // namespace tavlink
