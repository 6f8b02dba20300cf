/*
 * Opens a non-blocking netlink socket bound to one uevent multicast group and reads one datagram
 * from it per call, along with what the kernel reports about the sender. open turns on sender
 * credentials and asks for a 1 MiB receive buffer before binding. receive fills a caller-owned
 * datagram with the payload, the sender's port id and groups, and its uid when credentials came
 * with it. Errors from recvmsg become Empty, Overrun or Error.
 */
#include "usb/uevent_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tavlink {

std::optional<UeventSocket> UeventSocket::open(std::uint32_t group, bool* bindFailed) {
    // Cleared first, so a failure in socket() itself leaves it false and only a failed bind sets
    // it.
    if (bindFailed) *bindFailed = false;
    int raw = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (raw < 0) return std::nullopt;
    // Owned from here on, so every early return closes the descriptor.
    UniqueFd fd(raw);
    // SO_PASSCRED makes each datagram carry an SCM_CREDENTIALS message, which receive reads the
    // uid from; its result is not checked.
    int on = 1;
    ::setsockopt(raw, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    // A burst of plug events (a hub with many devices) must not overrun the socket.
    int buffer = 1 << 20;
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN; without it the unprivileged SO_RCVBUF is tried, which
    // the kernel caps at its maximum.
    if (::setsockopt(raw, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0) {
        ::setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;  // let the kernel choose a unique port id
    address.nl_groups = group;
    if (::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (bindFailed) *bindFailed = true;
        return std::nullopt;
    }
    return UeventSocket(std::move(fd));
}

UeventReceive UeventSocket::receive(UeventDatagram& out) {
    // Reset to 8192 bytes on each call and shrunk to the datagram's length below; a longer
    // datagram is cut to this size.
    out.bytes.assign(8192, 0);
    sockaddr_nl from{};
    iovec iov{out.bytes.data(), out.bytes.size()};
    // Room for exactly one ucred control message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // EINTR was retried above; ENOBUFS means the socket's buffer overflowed and datagrams were
    // dropped.
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return UeventReceive::Empty;
        if (errno == ENOBUFS) return UeventReceive::Overrun;
        return UeventReceive::Error;
    }
    out.bytes.resize(static_cast<std::size_t>(n));
    // Reset so that a port id, groups or uid from the previous datagram never carry over to this
    // one.
    out.sender = UeventSender{};
    // The address is used only when the kernel filled a whole sockaddr_nl.
    if (message.msg_namelen >= sizeof(from)) {
        out.sender.portId = from.nl_pid;
        out.sender.groups = from.nl_groups;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        // cmsg_len is checked so the copy never reads past a truncated message.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
            out.sender.hasCredentials = true;
            out.sender.uid = credentials.uid;
        }
    }
    return UeventReceive::Message;
}

}  // namespace tavlink
