#pragma once
// TCP on 127.0.0.1 for the benchmarks' own peers: a listener on a free port,
// and TCP_NODELAY on each end, as the daemon sets it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "bench/plain_usbfs.h"

namespace tavlink::bench {

// Listens on a free port of 127.0.0.1; address: where to connect.
inline int loopbackListener(sockaddr_in& address, const char* what) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        die(what);
    }
    return listener;
}

inline void setNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace tavlink::bench
