/*
 * Opens the TLS listener and passes accepted clients to pending handshakes. sslListen first builds
 * the server configuration from the TLS files, then resolves SSLPort and binds the first candidate
 * that works, starting from the first IPv6 result. The accept thread polls the listener with the
 * stop event. acceptOne accepts, reserves a slot per peer before any TLS work and hands a
 * TlsTransport built on config_ to handshakes_. Stopping ends the thread and then every pending
 * handshake; the listener is closed last, by the accept thread or the destructor.
 */
#include "net/services/tls_service.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "net/admission/connection_limits.h"
#include "net/services/address_lookup.h"
#include "net/transport/tls_transport.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

// The library's own bind leaves IPV6_V6ONLY at the system default, which
// would shut IPv4 clients out of the IPv6 wildcard on some hosts: the socket
// is made here, the same way as the TCP listener's, and handed to the library.
int bindListeningSocket(const addrinfo& candidate) {
    int fd = ::socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC, candidate.ai_protocol);
    // Errors come back as negative library codes, which the caller tells apart from a descriptor
    // by their sign and prints through tlsErrorText.
    if (fd < 0) return MBEDTLS_ERR_NET_SOCKET_FAILED;
    int off = 0, on = 1;
    // Unlike the TCP listener, only AF_INET6 candidates get IPV6_V6ONLY cleared.
    if ((candidate.ai_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, candidate.ai_addr, candidate.ai_addrlen) != 0) {
        ::close(fd);
        return MBEDTLS_ERR_NET_BIND_FAILED;
    }
    if (::listen(fd, kListenBacklog) != 0) {
        ::close(fd);
        return MBEDTLS_ERR_NET_LISTEN_FAILED;
    }
    return fd;
}

// The port actually bound: with SSLPort 0 the system chose it.
int boundPortOf(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    // Any family other than IPv6 is read as IPv4.
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

}  // namespace

// Pending handshakes are ended after the accept thread stops, so no new one can start after
// endAll.
TlsService::~TlsService() {
    stopThread();
    handshakes_.endAll();
    closeListener();
}

int TlsService::sslListen(int* boundPort) {
    config_ = buildTlsServerConfig(serverTlsFiles());
    // Without a configuration no socket is opened and init reports failure.
    if (!config_) return 0;

    const int port = getConfigInt("SSLPort", 7574);
    const auto interfaceText = getConfigString("NetworkInterface");
    AddrInfoList results;
    int rc = lookUpListenAddress(interfaceText, port, results);
    if (rc != 0 || !results) return 0;

    // IPv6 is preferred whenever the lookup returns it, even with NetworkInterface set. Results
    // listed before the first IPv6 entry are not tried.
    const addrinfo* first = results.get();
    for (const addrinfo* candidate = results.get(); candidate; candidate = candidate->ai_next) {
        if (candidate->ai_family == AF_INET6) {
            first = candidate;
            break;
        }
    }
    for (const addrinfo* candidate = first; candidate; candidate = candidate->ai_next) {
        char host[256] = {}, service[32] = {};
        // Only checks that the address converts; host and service are not used further.
        rc = getnameinfo(candidate->ai_addr, candidate->ai_addrlen, host, sizeof(host), service, sizeof(service),
                         NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            rc = MBEDTLS_ERR_NET_UNKNOWN_HOST;
            logError("Error -0x%04x calling getnameinfo for ssl, %s", tlsCodeMagnitude(rc), tlsErrorText(rc).c_str());
            continue;
        }
        int fd = bindListeningSocket(*candidate);
        if (fd < 0) {
            logError("Error -0x%04x calling mbedtls_net_bind for ssl, %s", tlsCodeMagnitude(fd),
                     tlsErrorText(fd).c_str());
            continue;
        }
        // Handing the descriptor to listener_ lets mbedtls_net_free close it later.
        listener_.fd = fd;
        const int bound = boundPortOf(fd);
        *boundPort = bound;
        if (interfaceText) {
            sockaddr_storage address{};
            // Copies at most sizeof(sockaddr_storage) bytes of the candidate's address for the log
            // text.
            std::memcpy(&address, candidate->ai_addr, std::min<std::size_t>(candidate->ai_addrlen, sizeof(address)));
            std::string where = addressToText(address).value_or("");
            logInfo("Listening on %s at TCP SSL port %d %s", where.c_str(), bound, "");
        } else {
            logInfo("Listening on %s at TCP SSL port %d %s", "all network interfaces", bound,
                    candidate->ai_family == AF_INET6 ? "(IPv6 dual-stack)" : "");
        }
        return 1;
    }
    return 0;
}

void TlsService::sslServiceCleanup() {
    closeListener();
    config_.reset();
}

void TlsService::start() {
    startThread([this] { sslAcceptThread(); });
}

void TlsService::stop(bool) {
    stopThread();
    handshakes_.endAll();
}

// mbedtls_net_free closes the socket and sets fd to -1, so a second call returns at once.
void TlsService::closeListener() {
    if (listener_.fd < 0) return;
    ::shutdown(listener_.fd, SHUT_RDWR);
    mbedtls_net_free(&listener_);
}

void TlsService::sslAcceptThread() {
    ConnectionLimits::RoomSignal room(connectionLimits());
    while (!stopRequested()) {
        // A full server leaves newcomers in the backlog rather than accept and refuse them.
        if (!waitForConnectionRoom(room, stopEventFd())) break;
        pollfd entries[2] = {{listener_.fd, POLLIN, 0}, {stopEventFd(), POLLIN, 0}};
        int ready = ::poll(entries, 2, -1);
        // Wake-ups that leave the listener unreadable, such as one by the stop event, go back to
        // the loop test.
        if (ready == 0 || (ready > 0 && !(entries[0].revents & POLLIN))) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            logError("Error %d selecting server SSL socket, %s", e, strerror(e));
            break;
        }
        acceptOne();
    }
    closeListener();
}

void TlsService::acceptOne() {
    // accept4 rather than the library's accept: the socket must not leak into hook commands.
    int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EINTR || e == EAGAIN) return;
        // count decides whether this failure is logged; the pause applies either way.
        unsigned count = 0;
        const std::chrono::milliseconds pause = backoff_.failed(e, &count);
        if (count > 0) {
            const int rc = MBEDTLS_ERR_NET_ACCEPT_FAILED;
            logError("Error 0x%04x accepting a new SSL socket, %s", tlsCodeMagnitude(rc), tlsErrorText(rc).c_str());
        }
        pauseUnlessStopped(pause);
        return;
    }
    backoff_.succeeded();
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    // accept4 was given no address buffer, so the peer address is read here. A socket whose peer
    // cannot be read is closed.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        ::close(fd);
        return;
    }
    // Before the handshake: a refused peer costs no TLS work.
    std::optional<ConnectionSlot> slot = reserveConnectionSlot(peer);
    if (!slot) {
        ::close(fd);
        return;
    }
    handshakes_.start(std::make_unique<TlsTransport>(config_, fd, TlsTransport::Kind::Accepted), peer, std::move(*slot));
}

}  // namespace tavlink
