/*
 * Finds the IPv6 prefixes of the host's links and keeps them current for the connection-source
 * code. presentLinkPrefixes reads the interface list, keeps global prefixes shorter than /128,
 * masks each one to its network part, and returns them with duplicates removed and sorted. start
 * subscribes to the kernel's IPv6 address notices, reads the prefixes once, and starts a thread.
 * That thread discards each batch of notices and reads the interfaces again. refresh hands a list
 * to setOwnLinkPrefixes only when it differs from the last one handed over.
 */
#include "net/discovery/link_prefix_watcher.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/logger.h"

namespace tavlink {
namespace {

unsigned prefixLength(const sockaddr* mask) {
    // A missing or non-IPv6 mask yields 128, which the caller skips as a single address.
    if (!mask || mask->sa_family != AF_INET6) return 128;
    unsigned length = 0;
    for (std::uint8_t byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
        // Counts the set bits; for example, a mask of ffff:ffff:ffff:ffff:: gives 64.
        length += static_cast<unsigned>(std::popcount(byte));
    }
    return length;
}

// The network part of the address alone, so equal prefixes compare equal.
LinkPrefix prefixOf(const in6_addr& address, unsigned length) {
    LinkPrefix prefix;
    prefix.length = length;
    // Copies the leading length bits; for example, with length 60, bytes 0 to 6 are copied whole
    // and only the top four bits of byte 7 are kept.
    for (unsigned bit = 0; bit < length; ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        prefix.address.s6_addr[bit / 8] |= address.s6_addr[bit / 8] & mask;
    }
    return prefix;
}

bool samePrefix(const LinkPrefix& a, const LinkPrefix& b) {
    return a.length == b.length && std::memcmp(&a.address, &b.address, sizeof(a.address)) == 0;
}

bool samePrefixes(const std::vector<LinkPrefix>& a, const std::vector<LinkPrefix>& b) {
    // Order matters here, which is why presentLinkPrefixes sorts its result.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), samePrefix);
}

std::string prefixText(const std::vector<LinkPrefix>& prefixes) {
    std::string text;
    for (const LinkPrefix& prefix : prefixes) {
        char address[INET6_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET6, &prefix.address, address, sizeof(address))) continue;
        text += (text.empty() ? "" : ", ") + std::string(address) + "/" + std::to_string(prefix.length);
    }
    // Used only for logging; an empty list reads as "none".
    return text.empty() ? "none" : text;
}

}  // namespace

std::vector<LinkPrefix> presentLinkPrefixes() {
    std::vector<LinkPrefix> prefixes;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be read, the result is empty, and refresh treats it like any other
    // list.
    if (::getifaddrs(&list) != 0) return prefixes;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6) continue;
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_LOOPBACK(&address)) continue;
        const unsigned length = prefixLength(entry->ifa_netmask);
        // An address of its own alone puts no other host on a link.
        if (length >= 128) continue;
        const LinkPrefix prefix = prefixOf(address, length);
        // Two addresses on the same prefix yield one entry.
        if (std::none_of(prefixes.begin(), prefixes.end(), [&](const LinkPrefix& p) { return samePrefix(p, prefix); })) {
            prefixes.push_back(prefix);
        }
    }
    ::freeifaddrs(list);
    // Sorted by address and then by length, so the result does not depend on the order of the
    // interfaces.
    std::sort(prefixes.begin(), prefixes.end(), [](const LinkPrefix& a, const LinkPrefix& b) {
        const int order = std::memcmp(&a.address, &b.address, sizeof(a.address));
        return order != 0 ? order < 0 : a.length < b.length;
    });
    return prefixes;
}

LinkPrefixWatcher::LinkPrefixWatcher() = default;

bool LinkPrefixWatcher::start() {
    // Non-blocking, so the read loop in watch stops as soon as the socket is empty.
    routes_ = UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV6_IFADDR;
    // Subscribed only if the socket opened, the stop event is usable and the bind succeeded.
    const bool subscribed =
        routes_ && stop_.valid() && ::bind(routes_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    // Captured before refresh runs, so the warning reports the socket's or the bind's error.
    const int e = errno;
    // Subscribed first: a change that comes meanwhile is either read now or announced after.
    refresh();
    // On failure, the prefixes have still been handed over once, but no thread runs.
    if (!subscribed || thread_.start("", [this] { watch(); }) != 0) {
        logWarning("Could not follow address changes, hosts on a link added later count by their /64, %d (%s)", e,
                   strerror(e));
        return false;
    }
    return true;
}

void LinkPrefixWatcher::stop() {
    // Nothing to do when the thread never started.
    if (!thread_.joinable()) return;
    stop_.signal();
    thread_.join();
}

// Called first from start and afterwards only from the watcher thread.
void LinkPrefixWatcher::refresh() {
    std::vector<LinkPrefix> present = presentLinkPrefixes();
    if (samePrefixes(present, known_)) return;
    logInfo("Hosts on the prefixes of this server's links count one address each: %s", prefixText(present).c_str());
    known_ = present;
    setOwnLinkPrefixes(std::move(present));
}

void LinkPrefixWatcher::watch() {
    std::array<std::uint8_t, 8192> buffer;
    while (true) {
        std::array<pollfd, 2> entries{{{routes_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}}};
        // Poll errors other than EINTR end the thread without a message.
        if (::poll(entries.data(), entries.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop takes priority over any notices that are waiting.
        if (entries[1].revents != 0) return;
        // Whatever came (lost messages included) is read off; the interfaces say what is there now.
        while (::recv(routes_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
        }
        // The drain ends at EAGAIN; ENOBUFS means the kernel dropped notices, so reading goes on,
        // and this rereads the interfaces anyway.
        refresh();
    }
}

}  // namespace tavlink
