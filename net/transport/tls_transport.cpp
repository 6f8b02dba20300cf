/*
 * Carries TLS over one TCP socket. Static send and receive callbacks give the library socket I/O
 * that never blocks and record the failing errno in socketErrno_. read, write, handshake and
 * shutdown each call the library under lock_ and poll when it asks for I/O. The handshake runs
 * once against a deadline and publishes the peer certificate through peerKnown_. close frees the
 * session and sets fd_ to -1, and calls reading fd() check for -1 first.
 */
#include "net/transport/tls_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/transport/tls_peer_certificate.h"
#include "net/transport/tls_server_handshake.h"

namespace tavlink {
namespace {

// Results after which the same call is repeated once the socket is ready in the direction the
// result names.
bool wantsIo(int result) { return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE; }

// A 0 from mbedtls_ssl_read, a close-notify alert and a bare TCP close all end the stream, which
// read reports as 0 rather than as an error.
bool endOfStream(int result) {
    return result == 0 || result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || result == MBEDTLS_ERR_SSL_CONN_EOF;
}

// Clamped at 0 once the deadline has passed, since poll would take a negative timeout as no limit;
// a deadline 40 ms ago gives 0, so poll returns at once.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

// The descriptor goes both to fd_, for readers that take no lock, and to net_, whose free closes
// it; the session is only initialised here and set up by the handshake.
TlsTransport::TlsTransport(std::shared_ptr<const TlsServerConfig> config, int fd, Kind kind)
    : config_(std::move(config)), kind_(kind), fd_(fd) {
    mbedtls_net_init(&net_);
    net_.fd = fd;
    mbedtls_ssl_init(&session_);
}

TlsTransport::~TlsTransport() { close(); }

int TlsTransport::sendToSocket(void* self, const unsigned char* data, std::size_t length) {
    auto* transport = static_cast<TlsTransport*>(self);
    while (true) {
        // MSG_DONTWAIT keeps every library call from blocking whatever the socket's mode, and
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
        ssize_t n = ::send(transport->net_.fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        // Kept for setErrnoFor; read and write copy it out while still holding lock_.
        transport->socketErrno_ = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
        if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int TlsTransport::receiveFromSocket(void* self, unsigned char* buffer, std::size_t length) {
    auto* transport = static_cast<TlsTransport*>(self);
    while (true) {
        // A 0 from recv passes through unchanged, and the library turns it into
        // MBEDTLS_ERR_SSL_CONN_EOF.
        ssize_t n = ::recv(transport->net_.fd, buffer, length, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        transport->socketErrno_ = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
        if (errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

bool TlsTransport::waitForSocket(int libraryResult, int timeoutMs) const {
    // WANT_WRITE waits for POLLOUT; every other result, WANT_READ included, waits for POLLIN.
    // After close, fd() is -1 and the wait fails with EBADF instead of polling a closed
    // descriptor.
    pollfd entry{fd(), static_cast<short>(libraryResult == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
    if (entry.fd < 0) {
        errno = EBADF;
        return false;
    }
    while (true) {
        int ready = ::poll(&entry, 1, timeoutMs);
        if (ready > 0) return true;  // readiness, hang-up or error: the next call tells which
        if (ready == 0) {
            // errno is set on each failing path so a caller returning -1 leaves a meaningful one;
            // EINTR restarts poll with the same timeout.
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

void TlsTransport::setErrnoFor(int libraryResult, int socketErrno) {
    // Only socket send or receive failures carry a socket errno worth passing on. Every other
    // library error, such as a bad record, becomes EPROTO; a reset peer gives
    // MBEDTLS_ERR_NET_CONN_RESET and so ECONNRESET.
    if (libraryResult == MBEDTLS_ERR_NET_CONN_RESET) {
        errno = ECONNRESET;
    } else if ((libraryResult == MBEDTLS_ERR_NET_SEND_FAILED || libraryResult == MBEDTLS_ERR_NET_RECV_FAILED) &&
               socketErrno != 0 && socketErrno != EAGAIN && socketErrno != EWOULDBLOCK) {
        errno = socketErrno;
    } else {
        errno = EPROTO;
    }
}

int TlsTransport::setNoDelay() {
    int on = 1;
    return ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int TlsTransport::localAddress(sockaddr_storage* address, socklen_t* length) {
    return ::getsockname(fd(), reinterpret_cast<sockaddr*>(address), length);
}

int TlsTransport::handshake() {
    std::lock_guard<std::mutex> guard(lock_);
    // Fixed once, so each wait gets only what is left. With a 10 s timeout and two earlier waits
    // of 4 s each, the third wait gets about 2 s.
    const auto deadline = std::chrono::steady_clock::now() + handshakeTimeout_;
    // Nobody else knows the session yet: waiting under the lock holds no one up.
    const int ok = runTlsServerHandshake(session_, config_->config(), this, sendToSocket, receiveFromSocket,
                                         [&](int rc) { return waitForSocket(rc, remainingMs(deadline)); });
    if (ok != 0) {
        // peer_ is written before peerKnown_ is released, so peerCertificate, which takes no lock,
        // sees either the empty default or the complete record.
        peer_ = tlsPeerCertificate(session_);
        peerKnown_.store(true, std::memory_order_release);
    }
    return ok;
}

ssize_t TlsTransport::read(void* buffer, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (true) {
        int rc = 0, socketErrno = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Cleared before each call so an errno from an earlier call cannot reach setErrnoFor;
            // it is copied under the lock because a writer may overwrite it once the lock is
            // released.
            socketErrno_ = 0;
            rc = mbedtls_ssl_read(&session_, bytes, length);
            socketErrno = socketErrno_;
        }
        if (rc > 0) return rc;
        if (wantsIo(rc)) {
            // No time limit: read blocks until data, a hang-up or an interrupt wakes poll.
            if (!waitForSocket(rc, -1)) return -1;
            continue;
        }
        if (endOfStream(rc)) return 0;
        setErrnoFor(rc, socketErrno);
        return -1;
    }
}

// An interrupted write that the library asks to repeat is repeated with the
// same bytes, as the library requires; the more hint has no use here.
ssize_t TlsTransport::write(const void* data, std::size_t length, bool) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (true) {
        int rc = 0, socketErrno = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            socketErrno_ = 0;
            rc = mbedtls_ssl_write(&session_, bytes, length);
            socketErrno = socketErrno_;
        }
        // Unlike read, a 0 from the library is not an end of stream here; it reaches setErrnoFor,
        // which maps it to EPROTO.
        if (rc > 0) return rc;
        if (wantsIo(rc)) {
            if (!waitForSocket(rc, -1)) return -1;
            continue;
        }
        setErrnoFor(rc, socketErrno);
        return -1;
    }
}

void TlsTransport::shutdown() {
    const int s = fd();
    if (s < 0) return;
    {
        // A peer that reads nothing gets no more than a second to take the alert.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::unique_lock<std::mutex> guard(lock_);
        int rc;
        // close_notify goes out before the TCP shutdown so the peer sees an orderly TLS end. The
        // lock is dropped while waiting so a reader can go on, and any library error ends the
        // loop, leaving the socket shutdown to end the link.
        while (wantsIo(rc = mbedtls_ssl_close_notify(&session_))) {
            guard.unlock();
            bool ready = waitForSocket(rc, remainingMs(deadline));
            guard.lock();
            if (!ready) break;
        }
    }
    ::shutdown(s, SHUT_RDWR);
}

// Takes no lock, so it can run while another thread is inside write; shutting the socket down
// wakes that thread's poll and makes its next send fail.
void TlsTransport::interrupt() {
    const int s = fd();
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

bool TlsTransport::bytesWaiting() const {
    const int s = fd();
    int waiting = 0;
    if (s < 0) return false;
    // FIONREAD counts encrypted bytes still on the socket; 0 there can still hide plaintext
    // already decrypted into the session.
    if (::ioctl(s, FIONREAD, &waiting) == 0 && waiting > 0) return true;
    // Held: a call is under way; the bytes it takes count once they are the receiver's.
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    return guard.owns_lock() && mbedtls_ssl_get_bytes_avail(&session_) > 0;
}

bool TlsTransport::waitReadable() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Decrypted bytes already in the session make the next read return at once, and poll
        // cannot see them because they have left the socket.
        if (mbedtls_ssl_get_bytes_avail(&session_) > 0) return true;
    }
    waitForSocket(MBEDTLS_ERR_SSL_WANT_READ, -1);  // a failure shows in the read that follows
    return true;
}

void TlsTransport::close() {
    std::lock_guard<std::mutex> guard(lock_);
    // Under lock_, so no read or write is inside the library while the session is freed; fd_
    // becomes -1 before the socket closes, so interrupt and bytesWaiting stop using the
    // descriptor.
    mbedtls_ssl_free(&session_);
    fd_.store(-1, std::memory_order_release);
    mbedtls_net_free(&net_);  // closes the socket, once
}

std::string TlsTransport::describe() const {
    const bool reverse = kind_ == Kind::Reverse;
    std::lock_guard<std::mutex> guard(lock_);
    // describeTlsPeer gets one label for a peer without a client certificate and one opening the
    // text for a peer with one, both naming the connection's kind.
    return describeTlsPeer(session_, reverse ? "(Reverse TCP SSL with no Client Certificate)" : "(TCP SSL with no Client Certificate)",
                           reverse ? "(Reverse TCP SSL with Client Certificate:" : "(TCP SSL with Client Certificate:");
}

}  // namespace tavlink
