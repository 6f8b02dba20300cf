/*
 * Opens the plain TCP listener and runs its accept loop. tcpListen resolves TCPPort, tries the
 * candidates in order through listenOn, keeps the first socket that binds and listens, and reports
 * the port actually bound. acceptThread waits for connection room, polls the listener together
 * with the stop event, accepts, reserves a slot per peer and hands each socket to startConnection
 * as an accepted TcpTransport. The listener is closed by the accept thread when it ends, or else
 * by the destructor.
 */
#include "net/services/tcp_service.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "net/admission/accept_backoff.h"
#include "net/admission/connection_limits.h"
#include "net/services/address_lookup.h"
#include "net/connection/connection_creation.h"
#include "net/transport/tcp_transport.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/server_options.h"
#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

// Sets fd to -1 after closing, so every error path can call it and a second call does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The socket of one candidate, bound and listening, or -1.
int listenOn(const addrinfo& candidate, int* port, sockaddr_storage* bound) {
    // SOCK_CLOEXEC keeps the listener out of child processes. Each failure below closes the socket
    // and returns -1, so the caller moves on to the next candidate.
    int fd = ::socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC, candidate.ai_protocol);
    if (fd < 0) return -1;
    int off = 0, on = 1;
    // Any candidate that is not IPv4 is made dual-stack, so an IPv6 wildcard also takes IPv4
    // clients whatever the system default is.
    if (candidate.ai_family != AF_INET && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
        closeFd(fd);
        return -1;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        int e = errno;
        logInfo("Error %d setting reuse socket, %s", e, strerror(e));
        closeFd(fd);
        return -1;
    }
    if (::bind(fd, candidate.ai_addr, candidate.ai_addrlen) != 0) {
        int e = errno;
        logInfo("Error %d binding socket, %s", e, strerror(e));
        closeFd(fd);
        return -1;
    }
    if (::listen(fd, kListenBacklog) != 0) {
        int e = errno;
        logInfo("Error %d listening on socket, %s", e, strerror(e));
        closeFd(fd);
        return -1;
    }
    // Reads the port back from the bound socket. With TCPPort 0 the system picks the port, and
    // this number is the one reported through boundPort.
    socklen_t length = sizeof(*bound);
    char service[NI_MAXSERV] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(bound), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(bound), length, nullptr, 0, service, sizeof(service),
                    NI_NUMERICSERV) != 0) {
        closeFd(fd);
        return -1;
    }
    *port = std::atoi(service);
    return fd;
}

}  // namespace

// The thread is stopped first. If it already closed the listener, listenFd_ is -1 and
// closeListener returns at once.
TcpService::~TcpService() {
    stopThread();
    closeListener();
}

int TcpService::tcpListen(int* boundPort) {
    const int port = getConfigInt("TCPPort", 7575);
    const auto interfaceText = getConfigString("NetworkInterface");
    // Reset before the lookup so every early return leaves the service with no listener.
    listenFd_ = -1;

    AddrInfoList results;
    int rc = lookUpListenAddress(interfaceText, port, results);
    if (rc != 0) {
        int e = errno;
        const char* node = interfaceText ? interfaceText->c_str() : "(null)";
        const std::string portText = std::to_string(port);
        const char* service = portText.c_str();
        logError("Error '%s' (%d) calling getaddrinfo for %s:%s", gai_strerror(rc), e, node, service);
        std::fprintf(stderr, "Error %d (%d) calling getaddrinfo for %s:%s", rc, e, node, service);
        std::fflush(stderr);
        return 0;
    }

    const addrinfo* first = results.get();
    // Without NetworkInterface and with preferIpv6 set, the walk starts at the first IPv6 result,
    // and results listed before it are not tried. For a list [IPv4, IPv6], only the IPv6 entry is
    // tried.
    if (!interfaceText && serverOptions().preferIpv6) {
        for (const addrinfo* candidate = results.get(); candidate; candidate = candidate->ai_next) {
            if (candidate->ai_family == AF_INET6) {
                first = candidate;
                break;
            }
        }
    }
    sockaddr_storage bound{};
    int boundTo = 0;
    const addrinfo* used = nullptr;
    for (const addrinfo* candidate = first; candidate; candidate = candidate->ai_next) {
        listenFd_ = listenOn(*candidate, &boundTo, &bound);
        if (listenFd_ >= 0) {
            used = candidate;
            break;
        }
    }
    // Returns 0 when no candidate worked, and boundPort is then left untouched.
    if (listenFd_ < 0) return 0;

    *boundPort = boundTo;
    if (interfaceText) {
        std::string where = addressToText(bound).value_or("");
        logInfo("Listening on %s at TCP port %d %s", where.c_str(), boundTo, "");
    } else {
        logInfo("Listening on %s at TCP port %d %s", "all network interfaces", boundTo,
                used->ai_family == AF_INET6 ? "(IPv6 dual-stack)" : "");
    }
    return 1;
}

void TcpService::start() {
    startThread([this] { acceptThread(); });
}

void TcpService::stop(bool) { stopThread(); }

void TcpService::closeListener() {
    if (listenFd_ < 0) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    closeFd(listenFd_);
}

void TcpService::acceptThread() {
    AcceptBackoff backoff;
    ConnectionLimits::RoomSignal room(connectionLimits());
    while (!stopRequested()) {
        // A full server leaves newcomers in the backlog rather than accept and refuse them.
        if (!waitForConnectionRoom(room, stopEventFd())) break;
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {stopEventFd(), POLLIN, 0}};
        int ready = ::poll(entries, 2, -1);
        // A wake-up by the stop event alone lands here and goes back to the stopRequested check.
        if (ready == 0 || (ready > 0 && !(entries[0].revents & POLLIN))) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            logError("Error %d selecting server socket, %s", e, strerror(e));
            break;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            // Any other accept error pauses for the delay the backoff returns, unless a stop is
            // requested; the next success resets it.
            if (e != EINTR && e != EAGAIN) pauseUnlessStopped(backoff.failed(e));
            continue;
        }
        backoff.succeeded();
        // A peer refused by the connection limits is closed at once, without a transport.
        std::optional<ConnectionSlot> slot = reserveConnectionSlot(peer);
        if (!slot) {
            ::close(fd);
            continue;
        }
        startConnection(std::make_unique<TcpTransport>(fd, TcpTransport::Kind::Accepted), peer, std::move(*slot));
    }
    closeListener();
}

}  // namespace tavlink
