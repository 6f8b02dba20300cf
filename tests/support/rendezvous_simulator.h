#pragma once
// A rendezvous server and a remote peer for tests, written from the datagram
// tables: the simulator agrees keys, accepts registrations, answers
// keepalives and introduces peers; the peer receives and sends punch
// datagrams. Make both inside the network namespace the client runs in.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "farlink/farlink_random.h"
#include "farlink/rendezvous_protocol.h"
#include "runtime/unique_fd.h"

namespace tavlink::test {

using Clock = std::chrono::steady_clock;

// Socket address of a dotted quad and port.
sockaddr_in ipv4Address(const char* dotted, std::uint16_t port);
std::uint16_t portOf(const sockaddr_storage& address);
std::uint16_t portOf(const sockaddr_in& address);
bool sameIpv4(const sockaddr_storage& a, const sockaddr_in& b);

class RendezvousSimulator {
public:
    struct Registration {
        std::uint32_t sessionId = 0;
        SessionKey key{};
        DatagramBytes keyOffer{};
        DatagramBytes registration{};  // in clear
        sockaddr_in source{};
        Clock::time_point at;
    };
    struct Keepalive {
        DatagramBytes datagram{};  // in clear
        Clock::time_point at;
    };

    RendezvousSimulator();  // 127.0.0.1, a port of the system's choice
    ~RendezvousSimulator();

    std::uint16_t port() const { return port_; }
    void answerKeepalives(bool on) { answerKeepalives_.store(on); }

    std::optional<Registration> waitForRegistration(std::size_t index,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitForKeepalives(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<Keepalive> keepalives();

    // A PeerIntroduction to the registered socket, of size bytes (90 normally).
    void introduce(const Registration& to, const SessionKey& peerKey, const sockaddr_in& endpointA,
                   const sockaddr_in& endpointB, std::size_t size = kDatagramSize);

private:
    void serve();
    void handle(const DatagramBytes& bytes, const sockaddr_in& source);

    UniqueFd fd_;
    std::uint16_t port_ = 0;
    FarlinkRandom random_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answerKeepalives_{true};
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint32_t nextSessionId_ = 0x51a70001;
    std::vector<Registration> pending_;  // key agreed, not registered yet
    std::vector<Registration> registrations_;
    std::vector<Keepalive> keepalives_;
    std::thread thread_;
};

// A remote client program's UDP socket with its own session key.
class SimulatedPeer {
public:
    struct Received {
        DatagramBytes datagram{};  // deciphered with the peer's key
        sockaddr_in source{};
        in_addr destination{};
    };

    explicit SimulatedPeer(const char* bindAddress = "127.0.0.1");
    // On a socket made elsewhere (an ENet host's, say).
    explicit SimulatedPeer(UniqueFd socket);
    std::uint16_t port() const { return port_; }
    const SessionKey& key() const { return key_; }
    int fd() const { return fd_.get(); }

    std::optional<Received> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Enciphers with the recipient's key.
    bool send(const DatagramBytes& clear, const SessionKey& recipientKey, const sockaddr_in& to);

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
    SessionKey key_{};
};

}  // namespace tavlink::test
