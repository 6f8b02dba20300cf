#pragma once
// The remote client program's side of a Farlink peer link for tests: an
// ENet host of its own on 127.0.0.1 (one peer, one channel, ENet's default
// MTU). Before the session its socket carries the punch datagrams; once
// connected, bridgeFrames turns the link into a stream socket on which the
// test's protocol client works, one packet per frame each way.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <enet/enet.h>

#include "farlink/rendezvous_client.h"
#include "runtime/unique_fd.h"

namespace tavlink::test {

// A UDP socket on 127.0.0.1 that stands in for the punched one, towards a
// peer on peerPort.
PunchedPath punchedLoopbackPath(std::uint16_t peerPort, FarlinkRole role);

class EnetTestPeer {
public:
    using Ms = std::chrono::milliseconds;

    EnetTestPeer();  // make it inside the namespace the server runs in
    ~EnetTestPeer();
    EnetTestPeer(const EnetTestPeer&) = delete;
    EnetTestPeer& operator=(const EnetTestPeer&) = delete;

    bool valid() const { return host_ != nullptr; }
    std::uint16_t port() const { return port_; }
    // A second descriptor of the host's socket, for the punch datagrams.
    UniqueFd dupSocket() const;

    // Starts a connect and services until it is made.
    bool connect(const sockaddr_in& to, Ms timeout = Ms(10000));
    // Services until the other side's connect arrives.
    bool waitForConnect(Ms timeout = Ms(10000));
    bool send(const std::vector<std::uint8_t>& bytes);
    // The next packet's bytes; none on time-out or disconnect.
    std::optional<std::vector<std::uint8_t>> receive(Ms timeout = Ms(10000));
    bool waitForDisconnect(Ms timeout = Ms(10000));
    // Keeps the host serviced (resends, acknowledgements) until done() holds;
    // false on time-out.
    bool serviceUntil(const std::function<bool()>& done, Ms timeout = Ms(30000));
    // An orderly disconnect, serviced until it is done.
    bool disconnect(Ms timeout = Ms(10000));

    // From here on only the bridge thread touches the host.
    int bridgeFrames();

private:
    std::optional<ENetEvent> serviceFor(Ms timeout);
    void pump();

    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    std::uint16_t port_ = 0;
    UniqueFd bridge_;
    std::atomic<bool> stop_{false};
    std::thread pumpThread_;
};

}  // namespace tavlink::test
