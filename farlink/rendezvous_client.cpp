/*
 * Keeps a registration with the rendezvous server and punches a UDP path to one introduced peer.
 * The connection thread registers, first an X25519 key offer and then a registration encrypted
 * with the agreed key, from the first local IPv4 address and server address that answer;
 * runSession then starts sender, receiver and keepalive threads that share the socket, the send
 * queue and the atomic error and confirmation flags. Received datagrams drive the exchange of
 * punch requests, answers and confirmations; once this side has both sent and received a
 * confirmation, the socket and keys go to onPeerReady as a PunchedPath, and otherwise the thread
 * registers again.
 */
#include "farlink/rendezvous_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "farlink/key_agreement.h"
#include "net/services/address_lookup.h"
#include "runtime/limits.h"

namespace tavlink {
namespace {

// The monotonic clock keeps keepalive timing unaffected by changes of the wall clock.
std::int64_t monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Sleeps in half-second steps, checking the stop flag before each, so a stop is seen within 500
// ms; 10 steps are 5 seconds. Returns false once stopped.
bool sleepUnlessStopped(const std::atomic<bool>& stop, int steps) {
    for (int i = 0; i < steps; ++i) {
        if (stop.load(std::memory_order_acquire)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return !stop.load(std::memory_order_acquire);
}

bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    // Only IPv4 endpoints are compared; any other family never matches, so such a source is never
    // taken for the server or the peer.
    if (a.ss_family != AF_INET || b.ss_family != AF_INET) return false;
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

std::vector<sockaddr_in> localIpv4Addresses(std::size_t limit) {
    std::vector<sockaddr_in> kept;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return kept;
    // Stops after limit addresses; entries without an address or not IPv4 are skipped.
    for (ifaddrs* entry = list; entry && kept.size() < limit; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        if (address.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
        // Port zero lets bind pick a free port for each attempt.
        address.sin_port = 0;
        kept.push_back(address);
    }
    freeifaddrs(list);
    return kept;
}

// One datagram of exactly 90 bytes (a longer one cut), with its source; false otherwise.
bool receiveDatagram(int fd, DatagramBytes& bytes, sockaddr_storage& source) {
    socklen_t length = sizeof(source);
    // source is overwritten with the sender's address.
    ssize_t n = ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    return n == static_cast<ssize_t>(bytes.size());
}

bool sendDatagram(int fd, const std::uint8_t* bytes, const sockaddr_storage& destination) {
    // The address length is always that of sockaddr_in, so only IPv4 destinations work.
    ssize_t n = ::sendto(fd, bytes, kDatagramSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                         sizeof(sockaddr_in));
    return n == static_cast<ssize_t>(kDatagramSize);
}

template <std::size_t N>
void copyOut(const DatagramBytes& datagram, std::size_t offset, std::array<std::uint8_t, N>& out) {
    std::memcpy(out.data(), datagram.data() + offset, N);
}

}  // namespace

RendezvousClient::RendezvousClient(RendezvousSettings settings) : settings_(std::move(settings)) {}

RendezvousClient::~RendezvousClient() {
    // stop joins the connection thread first, so no thread still uses the keys being wiped.
    stop();
    for (SessionKey* key : {&sessionKey_, &introducedKey_, &peerKey_}) wipeKeyBytes(key->data(), key->size());
}

int RendezvousClient::start() {
    stopFlag_.store(false, std::memory_order_release);
    return connectionThread_.start("", [this] { rendezvousConnectionThread(); });
}

void RendezvousClient::stop() {
    stopFlag_.store(true, std::memory_order_release);
    // The stop entry wakes a sender waiting in pop; clear drops what was still queued once the
    // thread has ended.
    sendQueue_.pushStop();
    connectionThread_.join();
    sendQueue_.clear();
}

void RendezvousClient::reportError(const char* format, int code) {
    char text[1024];
    // Text longer than the buffer is cut.
    std::snprintf(text, sizeof(text), format, code);
    if (settings_.logText) settings_.logText(text);
}

void RendezvousClient::rendezvousConnectionThread() {
    udpSocket_.reset();
    while (!stopFlag_.load(std::memory_order_acquire)) {
        if (!rendezvousRegister()) {
            // Waits retrySeconds (two half-second steps each) before registering again;
            // retrySeconds 5 gives 10 steps.
            sleepUnlessStopped(stopFlag_, settings_.retrySeconds * 2);
            continue;
        }
        // After each session the loop registers again, with a new key pair.
        runSession();
    }
}

bool RendezvousClient::rendezvousRegister() {
    // A fresh key pair for every registration round, shared by all local addresses tried in it.
    KeyAgreement keys;
    std::array<std::uint8_t, 32> publicValue{};
    if (int rc = keys.makeKeyPair(FarlinkRandom::random, settings_.random, publicValue); rc != 0) {
        switch (keys.failedStage()) {
        case KeyAgreement::Stage::LoadGroup: reportError("Error %d loading 22219 group", rc); break;
        case KeyAgreement::Stage::GeneratePublic: reportError("Error %d generating public key", rc); break;
        default: reportError("Error %d writing public key", rc); break;
        }
        return false;
    }
    for (const sockaddr_in& local : localIpv4Addresses(kRendezvousLocalAddresses)) {
        if (stopFlag_.load(std::memory_order_acquire)) return false;
        // The first local address that completes a registration wins; the rest are not tried.
        if (registerFrom(local, publicValue, keys)) return true;
    }
    return false;
}

// No SO_REUSEADDR: another local user could otherwise bind the same port and
// read the session's traffic.
bool RendezvousClient::registerFrom(const sockaddr_in& local, const std::array<std::uint8_t, 32>& publicValue,
                                    KeyAgreement& keys) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // Binding to one local address makes the registration, and later the punched path, leave from
    // it.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return false;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // The socket type only filters the lookup, so each resolved IPv4 address appears once; the
    // socket stays UDP.
    hints.ai_socktype = SOCK_STREAM;
    AddrInfoList resolved;
    if (lookUpAddress(settings_.serverHost.c_str(), settings_.serverPort.c_str(), hints, resolved) != 0 || !resolved) {
        return false;
    }
    const DatagramBytes offer = buildKeyOffer(publicValue);
    const timeval oneSecond{1, 0};
    for (const addrinfo* candidate = resolved.get(); candidate; candidate = candidate->ai_next) {
        if (stopFlag_.load(std::memory_order_acquire)) return false;
        sockaddr_storage address{};
        std::memcpy(&address, candidate->ai_addr, std::min<std::size_t>(candidate->ai_addrlen, sizeof(address)));
        if (!sendDatagram(fd.get(), offer.data(), address)) continue;
        // A one-second receive timeout makes a silent server address cost one second before the
        // next is tried; the option stays on the socket, so the receiver thread's recvfrom later
        // wakes every second to recheck its flags.
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof(oneSecond)) != 0) continue;
        DatagramBytes reply{};
        // address now holds the reply's source, so the registration goes to, and serverAddress_
        // records, the endpoint that answered.
        if (!receiveDatagram(fd.get(), reply, address) || reply[0] != kKeyReply) continue;
        SessionKey key{};
        // Every way out of this pass wipes the local copy of the key.
        struct KeyWipe {
            SessionKey& key;
            ~KeyWipe() { wipeKeyBytes(key.data(), key.size()); }
        } keyWipe{key};
        // Bytes 5 to 36 of the key reply hold the server's public value; the shared secret becomes
        // this session's cipher key.
        if (keys.computeShared(&reply[5], FarlinkRandom::random, settings_.random, key) != 0) continue;
        // Bytes 1 to 4 hold the session id, big-endian.
        const std::uint32_t sessionId = readBe32(&reply[1]);

        sockaddr_in own{};
        socklen_t ownLength = sizeof(own);
        // getsockname reports the port bind chose, so the registration carries this side's real
        // local endpoint.
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) continue;
        DatagramBytes clear = buildRegistration(sessionId, settings_.farlinkId, settings_.farlinkPin,
                                                settings_.isServer ? 1 : 0, own);
        DatagramBytes enciphered{};
        encryptRendezvousDatagram(key, clear.data(), enciphered.data());
        if (!sendDatagram(fd.get(), enciphered.data(), address)) continue;
        if (!receiveDatagram(fd.get(), reply, address)) continue;
        decryptRendezvousDatagram(key, reply.data(), clear.data());
        // Only a registration reply, decrypted with this key, counts; anything else moves on to
        // the next server address.
        if (clear[0] != kRegistrationReply) continue;

        udpSocket_ = std::move(fd);
        // Copied out before keyWipe clears the local copy on return.
        sessionKey_ = key;
        sessionId_ = sessionId;
        serverAddress_ = address;
        return true;
    }
    return false;
}

void RendezvousClient::runSession() {
    // Every per-session flag and key is reset, as one client runs session after session.
    errorFlag_.store(false, std::memory_order_release);
    confirmationSent_.store(false, std::memory_order_release);
    confirmationReceived_.store(false, std::memory_order_release);
    peerRecorded_ = false;
    introduced_ = false;
    peerRole_ = FarlinkRole::ServerMode;
    peerKey_ = {};
    introducedKey_ = {};
    // Starting the clock now gives the keepalive thread a full interval before it can give up.
    lastAnswer_.store(monotonicSeconds(), std::memory_order_release);
    if (settings_.onConnected) settings_.onConnected();

    Thread sender, receiver, keepalive;
    sender.start("", [this] { rendezvousSenderThread(); });
    receiver.start("", [this] { rendezvousReceiverThread(); });
    keepalive.start("", [this] { rendezvousKeepaliveThread(); });
    // Receiver and keepalive end on their own (error, stop or both confirmations); the sender may
    // still wait in pop, so it is woken with a stop entry only after them.
    receiver.join();
    keepalive.join();
    sendQueue_.pushStop();
    sender.join();
    sendQueue_.clear();

    // A path is handed over only when this side both sent and received a confirmation; the socket
    // moves into the path given to onPeerReady.
    if (bothConfirmed()) {
        PunchedPath path;
        path.socket = std::move(udpSocket_);
        path.peerAddress = peerAddress_;
        path.localAddress = localAddress_;
        path.peerId = peerId_;
        path.peerText = peerText_;
        path.sessionKey = sessionKey_;
        path.peerKey = peerKey_;
        path.role = peerRole_;
        if (settings_.onPeerReady) settings_.onPeerReady(std::move(path));
    } else {
        ::shutdown(udpSocket_.get(), SHUT_RDWR);
    }
    udpSocket_.reset();
    errorFlag_.store(false, std::memory_order_release);
    confirmationSent_.store(false, std::memory_order_release);
    confirmationReceived_.store(false, std::memory_order_release);
    peerRole_ = FarlinkRole::ServerMode;
    // The keys are cleared so none outlive the session.
    sessionKey_ = {};
    peerKey_ = {};
    introducedKey_ = {};
    if (settings_.onDisconnected) settings_.onDisconnected();
}

bool RendezvousClient::bothConfirmed() const {
    return confirmationSent_.load(std::memory_order_acquire) && confirmationReceived_.load(std::memory_order_acquire);
}

bool RendezvousClient::sessionEnding() const {
    return stopFlag_.load(std::memory_order_acquire) || errorFlag_.load(std::memory_order_acquire);
}

void RendezvousClient::queueDatagram(const DatagramBytes& bytes, const sockaddr_storage& destination,
                                     const SessionKey& key) {
    // When the queue already holds the limit, the datagram is dropped without notice.
    if (sendQueue_.size() >= kRendezvousSendQueueLimit) return;
    auto datagram = std::make_unique<RendezvousDatagram>();
    datagram->datagramBytes = bytes;
    datagram->destination = destination;
    // The key travels with the datagram because targets differ: the session key for the server,
    // the introduced key for punch requests, the peer's key for answers and confirmations.
    datagram->cipherKey = key;
    sendQueue_.push(std::move(datagram));
}

void RendezvousClient::rendezvousSenderThread() {
    while (!sessionEnding()) {
        // Once both confirmations are in, nothing more is sent.
        if (bothConfirmed()) return;
        std::unique_ptr<RendezvousDatagram> datagram = sendQueue_.pop();
        // A null from pop is the stop entry.
        if (!datagram) return;
        DatagramBytes enciphered{};
        encryptRendezvousDatagram(datagram->cipherKey, datagram->datagramBytes.data(), enciphered.data());
        const std::uint8_t type = datagram->datagramBytes[0];
        if (!sendDatagram(udpSocket_.get(), enciphered.data(), datagram->destination)) {
            // One unreachable punch endpoint must not cost the other one.
            if (type != kPunchRequest) errorFlag_.store(true, std::memory_order_release);
            continue;
        }
        // Sending an answer or a confirmation is what counts as this side's confirmation.
        if (type == kPunchAnswer || type == kPunchConfirm) confirmationSent_.store(true, std::memory_order_release);
    }
}

void RendezvousClient::rendezvousReceiverThread() {
    while (!sessionEnding()) {
        if (bothConfirmed()) return;
        DatagramBytes enciphered{};
        sockaddr_storage source{};
        socklen_t length = sizeof(source);
        ssize_t n = ::recvfrom(udpSocket_.get(), enciphered.data(), enciphered.size(), 0,
                               reinterpret_cast<sockaddr*>(&source), &length);
        if (n < 0) {
            // Timeouts and interruptions only loop back to recheck the session flags.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            errorFlag_.store(true, std::memory_order_release);
            return;
        }
        // Short datagrams are ignored; longer ones arrive cut to 90 bytes.
        if (n < static_cast<ssize_t>(kDatagramSize)) continue;
        DatagramBytes clear{};
        // Every incoming datagram is decrypted with this side's session key, whoever sent it.
        decryptRendezvousDatagram(sessionKey_, enciphered.data(), clear.data());
        handleDatagram(clear, source);
    }
}

void RendezvousClient::handleDatagram(const DatagramBytes& datagram, const sockaddr_storage& source) {
    // What only the rendezvous server sends is taken only from it: anyone else
    // could replace the introduced key or keep a dead registration alive.
    const std::uint8_t type = datagram[0];
    if ((type == kPeerIntroduction || type == kServerKeepaliveAnswer || type == kServerNotice) &&
        !sameEndpoint(source, serverAddress_)) {
        return;
    }
    switch (type) {
    case kPeerIntroduction: handleIntroduction(datagram); break;
    case kPunchRequest: handlePunchRequest(datagram, source); break;
    case kPunchAnswer: handlePunchAnswer(datagram, source); break;
    case kServerKeepaliveAnswer: lastAnswer_.store(monotonicSeconds(), std::memory_order_release); break;
    case kPunchConfirm: handlePunchConfirm(source); break;
    case kServerNotice:
        // The notice's two fields start at bytes 5 and 21.
        if (settings_.onServerNotice) settings_.onServerNotice(&datagram[5], &datagram[21]);
        break;
    default: break;
    }
}

// The path is punched from both ends: this side's requests open its NAT
// towards both of the peer's endpoints, endpoint B first.
void RendezvousClient::handleIntroduction(const DatagramBytes& datagram) {
    // Once a peer is recorded, introductions are ignored; before that, each one sends the requests
    // again.
    if (peerRecorded_) return;
    introduced_ = true;
    // Bytes 5 to 36 give the introduced key, which encrypts the requests and which the peer's
    // request and answer must carry.
    copyOut(datagram, 5, introducedKey_);
    const std::string hardwareId = settings_.getHardwareId ? settings_.getHardwareId() : std::string();
    const DatagramBytes request = buildPunchRequest(sessionId_, settings_.farlinkId, sessionKey_, hardwareId);
    queueDatagram(request, ipv4Endpoint(&datagram[43], &datagram[45]), introducedKey_);
    // Both requests are the same datagram, sent to the two endpoints the introduction carries.
    queueDatagram(request, ipv4Endpoint(&datagram[37], &datagram[39]), introducedKey_);
}

void RendezvousClient::recordPeer(const sockaddr_storage& source) {
    peerAddress_ = source;
    socklen_t length = sizeof(localAddress_);
    localAddress_ = {};
    ::getsockname(udpSocket_.get(), reinterpret_cast<sockaddr*>(&localAddress_), &length);
    peerRecorded_ = true;
}

// Only the introduced peer, proven by the session key the rendezvous server
// passed on, can take this session's single peer place.
void RendezvousClient::handlePunchRequest(const DatagramBytes& datagram, const sockaddr_storage& source) {
    if (peerRecorded_ || !introduced_) return;
    // The key at byte 21 must equal the introduced key; a request from anyone else is dropped.
    if (std::memcmp(&datagram[21], introducedKey_.data(), kSessionKeySize) != 0) return;
    copyOut(datagram, 5, peerId_);
    copyOut(datagram, 21, peerKey_);
    copyOut(datagram, 53, peerText_);
    recordPeer(source);
    // The answer echoes the request's text from byte 53 and is encrypted with the key the peer
    // sent.
    queueDatagram(buildPunchAnswer(sessionId_, settings_.farlinkId, &datagram[53], sessionKey_), source, peerKey_);
}

void RendezvousClient::handlePunchAnswer(const DatagramBytes& datagram, const sockaddr_storage& source) {
    // Once a peer is recorded, answers are taken only from its endpoint.
    if (peerRecorded_ && !sameEndpoint(source, peerAddress_)) return;
    if (!introduced_ || std::memcmp(&datagram[58], introducedKey_.data(), kSessionKeySize) != 0) return;
    confirmationReceived_.store(true, std::memory_order_release);
    // Before this side has sent an answer, an answer to its own request makes it record the peer
    // from that answer, take ServerMode and queue a confirmation, whose sending then sets
    // confirmationSent_.
    if (!confirmationSent_.load(std::memory_order_acquire)) {
        copyOut(datagram, 5, peerId_);
        copyOut(datagram, 21, peerText_);
        copyOut(datagram, 58, peerKey_);
        recordPeer(source);
        peerRole_ = FarlinkRole::ServerMode;
        queueDatagram(buildPunchConfirm(sessionId_), source, peerKey_);
        return;
    }
    // Otherwise this side had already answered, the role follows isServer, and the stop entry ends
    // the sender.
    peerRole_ = settings_.isServer ? FarlinkRole::ServerMode : FarlinkRole::ClientMode;
    sendQueue_.pushStop();
}

void RendezvousClient::handlePunchConfirm(const sockaddr_storage& source) {
    if (!peerRecorded_ || !sameEndpoint(source, peerAddress_)) return;
    // A confirmation from the recorded peer makes this side ClientMode.
    peerRole_ = FarlinkRole::ClientMode;
    confirmationReceived_.store(true, std::memory_order_release);
    // The sender is stopped only once both flags are set.
    if (confirmationSent_.load(std::memory_order_acquire)) sendQueue_.pushStop();
}

void RendezvousClient::rendezvousKeepaliveThread() {
    const int steps = settings_.keepaliveSeconds * 2;
    // With keepaliveSeconds 6 this is 12 half-second steps, a keepalive every 6 seconds, and
    // giving up after 9 seconds without a server answer; integer division makes 5 give 7.
    const std::int64_t giveUpAfter = settings_.keepaliveSeconds * 3 / 2;
    while (!sessionEnding()) {
        if (bothConfirmed()) return;
        bool fullSleep = true;
        for (int i = 0; i < steps; ++i) {
            if (bothConfirmed()) {
                fullSleep = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (sessionEnding()) {
                fullSleep = false;
                break;
            }
        }
        // Only a full, uninterrupted interval sends a keepalive, to serverAddress_ under the
        // session key.
        if (fullSleep && !bothConfirmed()) {
            queueDatagram(buildServerKeepalive(sessionId_), serverAddress_, sessionKey_);
        }
        // Checked every round, a shortened one included, so a silent server ends the session
        // through errorFlag_.
        if (monotonicSeconds() - lastAnswer_.load(std::memory_order_acquire) >= giveUpAfter) {
            errorFlag_.store(true, std::memory_order_release);
        }
    }
}

}  // namespace tavlink
