/*
 * Dials out to the configured reverse clients from a thread of its own, rereading the list on
 * every pass and pausing on the stop event between passes. For each entry it resolves the host,
 * skips it when any of its addresses already has a connection or a handshake being set up,
 * reserves a connection slot, and connects with a timeout a stop cuts short. The plain kind starts
 * the connection at once; the TLS kind hands the socket to its handshake set. Stop and the
 * destructor join the thread before ending the handshakes.
 */
#include "net/services/reverse_service.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/services/address_lookup.h"
#include "net/connection/connection_list.h"
#include "net/connection/connection_creation.h"
#include "net/transport/tcp_transport.h"
#include "net/transport/tls_transport.h"
#include "runtime/config_store.h"
#include "runtime/limits.h"
#include "runtime/logger.h"

namespace tavlink {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_storage zeroedAddress(const addrinfo& result) {
    sockaddr_storage address{};
    // Copied into zeroed storage so that whole structures compare equal byte for byte, padding
    // included; a longer address is cut to the storage size.
    std::memcpy(&address, result.ai_addr, std::min<std::size_t>(result.ai_addrlen, sizeof(address)));
    return address;
}

// A connection whose peer is exactly this address (family, port and address).
bool alreadyConnected(const addrinfo* results) {
    // The connection list's lock is held for the whole search.
    return connectionList().withLock([&](auto& items) {
        for (const addrinfo* result = results; result; result = result->ai_next) {
            const sockaddr_storage address = zeroedAddress(*result);
            for (auto& connection : items) {
                if (std::memcmp(&connection->peerAddress, &address, sizeof(address)) == 0) return true;
            }
        }
        return false;
    });
}

bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

std::vector<ReverseClientEntry> parseReverseClients(std::string_view list, int defaultPort) {
    std::vector<ReverseClientEntry> entries;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        // Split at the last colon; without one the default port is used: with default 7573,
        // "alpha:9000,,beta" gives alpha with 9000 and beta with 7573, the empty entry being
        // skipped.
        std::size_t colon = entry.rfind(':');
        ReverseClientEntry parsed;
        parsed.host = std::string(entry.substr(0, colon));
        parsed.port = colon == std::string_view::npos ? std::to_string(defaultPort)
                                                      : std::string(entry.substr(colon + 1));
        // An entry over either limit is logged and skipped, not cut.
        if (parsed.host.size() > kReverseHostLimit || parsed.port.size() > kReversePortLimit) {
            logWarning("Skipping reverse client entry of %zu characters: its host or port is too long", entry.size());
            continue;
        }
        entries.push_back(std::move(parsed));
    }
    return entries;
}

// Returns 1 with fd connected and blocking again, else 0 with fd left open for the caller to
// close.
int connectWithTimeout(int fd, const sockaddr* address, socklen_t length, const std::function<bool()>& stop) {
    if (!setBlocking(fd, false)) return 0;
    if (::connect(fd, address, length) == 0) return setBlocking(fd, true) ? 1 : 0;
    if (errno != EINPROGRESS) return 0;
    const auto deadline = Clock::now() + kReverseConnectTimeout;
    while (true) {
        if (stop && stop()) return 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd entry{fd, POLLOUT, 0};
        // Waits at most 250 ms at a time, so a stop is seen within about that long, until
        // kReverseConnectTimeout has passed.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 250)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return 0;
    }
    int pending = 0;
    socklen_t size = sizeof(pending);
    // A ready socket may still have failed; SO_ERROR gives the outcome of the connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) return 0;
    return setBlocking(fd, true) ? 1 : 0;
}

ReverseService::~ReverseService() {
    // Joining first means the thread can start no handshake after endAll.
    stopThread();
    handshakes_.endAll();
}

// The TLS kind only builds its configuration; it binds nothing.
int ReverseService::init(int*) {
    if (!tls_) return 1;
    config_ = buildTlsServerConfig(serverTlsFiles());
    return config_ ? 1 : 0;
}

void ReverseService::start() {
    startThread([this] { reverseClientsThread(); });
}

void ReverseService::stop(bool) {
    stopThread();
    handshakes_.endAll();
}

void ReverseService::reverseClientsThread() {
    // The period is read once per start; the list and its default port are read again on every
    // pass.
    const int period = getConfigInt("ReverseClientsRetryPeriod", 15);
    const char* key = tls_ ? "SSLReverseClients" : "ReverseClients";
    while (!stopRequested()) {
        if (auto list = getConfigRaw(key)) connectReverseClients(*list);
        pauseBetweenPasses(period);
    }
}

// A period of 0 or less still pauses a second, so an unreachable list cannot
// turn the thread into a busy loop.
// Sleeps on the stop's descriptor, so a stop ends the pause at once.
void ReverseService::pauseBetweenPasses(int seconds) {
    pauseUnlessStopped(std::chrono::seconds(std::max(seconds, 1)));
}

void ReverseService::connectReverseClients(std::string_view list) {
    const int defaultPort =
        tls_ ? getConfigInt("SSLReverseClientsPort", 7572) : getConfigInt("ReverseClientsPort", 7573);
    for (const ReverseClientEntry& entry : parseReverseClients(list, defaultPort)) {
        // A stop is seen between entries; the connect itself also watches it.
        if (stopRequested()) return;
        connectEntry(entry);
    }
}

void ReverseService::connectEntry(const ReverseClientEntry& entry) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    AddrInfoList results;
    int rc = lookUpAddress(entry.host.c_str(), entry.port.c_str(), hints, results);
    if (rc != 0) {
        logWarning(tls_ ? "Error '%s' (%d) calling getaddrinfo for reverse SSL client %s:%s"
                        : "Error '%s' (%d) calling getaddrinfo for reverse client %s:%s",
                   gai_strerror(rc), rc, entry.host.c_str(), entry.port.c_str());
        return;
    }
    // One connection per entry: none is made while any resolved address already has one or has a
    // handshake being set up.
    if (alreadyConnected(results.get())) return;
    for (const addrinfo* result = results.get(); result; result = result->ai_next) {
        if (handshakes_.settingUp(zeroedAddress(*result))) return;
    }

    // Addresses are tried in getaddrinfo's order and the first that connects ends the entry; a
    // slot refused ends it at once.
    for (const addrinfo* result = results.get(); result; result = result->ai_next) {
        // Asked for before connecting, so the client never sees a link closed at once.
        std::optional<ConnectionSlot> slot =
            reserveConnectionSlot(zeroedAddress(*result), ConnectionOrigin::Outgoing);
        if (!slot) return;
        int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
        if (fd < 0) continue;
        if (!connectWithTimeout(fd, result->ai_addr, result->ai_addrlen, [this] { return stopRequested(); })) {
            ::close(fd);
            continue;
        }
        if (tls_) {
            handshakes_.start(std::make_unique<TlsTransport>(config_, fd, TlsTransport::Kind::Reverse),
                              zeroedAddress(*result), std::move(*slot));
        } else {
            startConnection(std::make_unique<TcpTransport>(fd, TcpTransport::Kind::Reverse), zeroedAddress(*result),
                            std::move(*slot));
        }
        return;
    }
}

}  // namespace tavlink
