#pragma once
// Keeps one registration with the rendezvous server at a time; each
// registration serves at most one peer. When the server introduces a peer the
// client punches a UDP path to it from the registered socket and, once both
// sides have confirmed, hands the socket over and registers again.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "farlink/farlink_random.h"
#include "farlink/rendezvous_protocol.h"
#include "runtime/blocking_queue.h"
#include "runtime/limits.h"
#include "runtime/thread.h"
#include "runtime/unique_fd.h"

namespace tavlink {

// Who opens the reliable-datagram connection over the punched path.
enum class FarlinkRole : std::uint8_t {
    ServerMode = 0,  // this side connects
    ClientMode = 1,  // this side waits for the peer's connect
};

// A confirmed path; the socket belongs to whoever receives it. The keys are
// wiped when the path goes.
struct PunchedPath {
    PunchedPath() = default;
    PunchedPath(PunchedPath&&) = default;
    PunchedPath& operator=(PunchedPath&&) = default;
    ~PunchedPath() {
        wipeKeyBytes(sessionKey.data(), sessionKey.size());
        wipeKeyBytes(peerKey.data(), peerKey.size());
    }

    UniqueFd socket;
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    FarlinkIdBytes peerId{};
    PeerText peerText{};
    SessionKey sessionKey{};
    SessionKey peerKey{};
    FarlinkRole role = FarlinkRole::ServerMode;
};

struct RendezvousSettings {
    bool isServer = true;
    std::uint8_t keepaliveSeconds = 6;
    int retrySeconds = 10;  // wait after a failed registration
    std::string serverHost;
    std::string serverPort;
    FarlinkIdBytes farlinkId{};
    FarlinkPinBytes farlinkPin{};
    FarlinkRandom* random = nullptr;  // key pairs; must be seeded

    std::function<void(const std::string&)> logText;
    // Runs on the client's connection thread; the next registration starts when it returns.
    std::function<void(PunchedPath)> onPeerReady;
    std::function<std::string()> getHardwareId;
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;
    std::function<void(const std::uint8_t* first16, const std::uint8_t* rest69)> onServerNotice;
};

class RendezvousClient {
public:
    static constexpr std::size_t kMaxHostLength = 254;
    static constexpr std::size_t kMaxPortLength = 8;

    explicit RendezvousClient(RendezvousSettings settings);
    ~RendezvousClient();
    RendezvousClient(const RendezvousClient&) = delete;
    RendezvousClient& operator=(const RendezvousClient&) = delete;

    // Starts the connection thread; 0 or the thread error.
    int start();
    // Ends the client and joins its connection thread.
    void stop();

private:
    void rendezvousConnectionThread();
    bool rendezvousRegister();
    bool registerFrom(const sockaddr_in& local, const std::array<std::uint8_t, 32>& publicValue,
                      class KeyAgreement& keys);
    void runSession();
    void rendezvousSenderThread();
    void rendezvousReceiverThread();
    void rendezvousKeepaliveThread();
    void handleDatagram(const DatagramBytes& datagram, const sockaddr_storage& source);
    void handleIntroduction(const DatagramBytes& datagram);
    void handlePunchRequest(const DatagramBytes& datagram, const sockaddr_storage& source);
    void handlePunchAnswer(const DatagramBytes& datagram, const sockaddr_storage& source);
    void handlePunchConfirm(const sockaddr_storage& source);
    void recordPeer(const sockaddr_storage& source);
    void queueDatagram(const DatagramBytes& bytes, const sockaddr_storage& destination, const SessionKey& key);
    bool bothConfirmed() const;
    bool sessionEnding() const;
    void reportError(const char* format, int code);

    RendezvousSettings settings_;
    Thread connectionThread_;
    BlockingQueue<std::unique_ptr<RendezvousDatagram>> sendQueue_;

    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> errorFlag_{false};
    std::atomic<bool> confirmationSent_{false};
    std::atomic<bool> confirmationReceived_{false};
    std::atomic<std::int64_t> lastAnswer_{0};  // monotonic whole seconds

    // Written by the connection thread before the session threads start.
    UniqueFd udpSocket_;
    sockaddr_storage serverAddress_{};
    std::uint32_t sessionId_ = 0;
    SessionKey sessionKey_{};

    // Written by the receiver during a session, read after it was joined.
    bool introduced_ = false;
    SessionKey introducedKey_{};
    bool peerRecorded_ = false;
    FarlinkRole peerRole_ = FarlinkRole::ServerMode;
    sockaddr_storage peerAddress_{};
    sockaddr_storage localAddress_{};
    PeerText peerText_{};
    FarlinkIdBytes peerId_{};
    SessionKey peerKey_{};
};

}  // namespace tavlink
