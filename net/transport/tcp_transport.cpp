#include "net/transport/tcp_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tavlink {

TcpTransport::~TcpTransport() { close(); }

int TcpTransport::setNoDelay() {
    int on = 1;
    return ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void TcpTransport::shutdown() {
    int s = fd();
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

void TcpTransport::interrupt() { shutdown(); }

int TcpTransport::localAddress(sockaddr_storage* address, socklen_t* length) {
    return ::getsockname(fd(), reinterpret_cast<sockaddr*>(address), length);
}

// Returns what has arrived rather than waiting for the whole length: the
// receiver counts every byte as a sign of life, which a read that waits for a
// large piece would hide.
ssize_t TcpTransport::read(void* buffer, std::size_t length) { return readSome(buffer, length); }

ssize_t TcpTransport::readSome(void* buffer, std::size_t length) {
    while (true) {
        ssize_t n = ::recv(fd(), buffer, length, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t TcpTransport::writeNow(const void* data, std::size_t length, bool more) {
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    while (true) {
        ssize_t n = ::send(fd(), data, length, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return n;
    }
}

ssize_t TcpTransport::write(const void* data, std::size_t length, bool more) {
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (true) {
        ssize_t n = ::send(fd(), data, length, flags);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Setting TCP_NODELAY (on already) sends what MSG_MORE held back.
void TcpTransport::push() { setNoDelay(); }

bool TcpTransport::bytesWaiting() const {
    int waiting = 0;
    const int s = fd();
    return s >= 0 && ::ioctl(s, FIONREAD, &waiting) == 0 && waiting > 0;
}

// Until the socket is readable or hung up (an interrupt shuts it down).
bool TcpTransport::waitReadable() {
    const int s = fd();
    if (s < 0) return true;
    pollfd entry{s, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    return true;
}

void TcpTransport::close() {
    int s = fd_.exchange(-1, std::memory_order_acq_rel);
    if (s >= 0) ::close(s);
}

std::string TcpTransport::describe() const {
    return kind_ == Kind::Accepted ? "(Standard TCP)" : "(Reverse TCP)";
}

}  // namespace tavlink
