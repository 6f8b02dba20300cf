/*
 * Runs a thread that listens for IPv4 address notifications on a netlink route socket. It sets
 * restart_ when a batch adds an address that has a local attribute, or when the kernel reports
 * dropped messages. start clears stop_ and launches ipChange, and stop sets stop_ and joins the
 * thread. The one-second select timeout bounds how long stop waits. Messages and their attributes
 * are walked by hand, and any malformed length ends the walk with no match.
 */
#include "net/address_change_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/logger.h"
#include "runtime/unique_fd.h"

namespace tavlink {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kHeaderSize = 16;    // struct nlmsghdr
constexpr std::size_t kAddrMsgSize = 8;    // struct ifaddrmsg
constexpr std::size_t kAttrHeaderSize = 4;  // struct rtattr

// Netlink fields are in host byte order; memcpy permits unaligned offsets.
std::uint32_t read32(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

std::uint16_t read16(const std::uint8_t* at) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
std::size_t align4(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

bool attributesHoldLocal(std::span<const std::uint8_t> attributes) {
    std::size_t offset = 0;
    // The check after each step keeps offset below size, so this subtraction cannot wrap.
    while (attributes.size() - offset >= kAttrHeaderSize) {
        std::size_t length = read16(attributes.data() + offset);
        std::uint16_t type = read16(attributes.data() + offset + 2);
        // A length of 0 would align to 0 and leave offset unchanged, so lengths under the header
        // size stop the walk.
        if (length < kAttrHeaderSize || length > attributes.size() - offset) return false;
        if (type == IFA_LOCAL) return true;
        offset += align4(length);
        if (offset >= attributes.size()) return false;
    }
    return false;
}

}  // namespace

bool batchAddsLocalAddress(std::span<const std::uint8_t> batch) {
    std::size_t offset = 0;
    while (batch.size() - offset >= kHeaderSize) {
        const std::uint8_t* header = batch.data() + offset;
        std::size_t length = read32(header);
        std::uint16_t type = read16(header + 4);
        // A message length of 0 would stall the walk in the same way, and NLMSG_DONE ends the
        // batch.
        if (length < kHeaderSize || length > batch.size() - offset || type == NLMSG_DONE) return false;
        // Attributes begin 24 bytes into the message, after nlmsghdr and ifaddrmsg, so shorter
        // messages are skipped.
        if (type == RTM_NEWADDR && length >= kHeaderSize + kAddrMsgSize &&
            attributesHoldLocal(batch.subspan(offset + kHeaderSize + kAddrMsgSize,
                                              length - kHeaderSize - kAddrMsgSize))) {
            return true;
        }
        offset += align4(length);
        if (offset >= batch.size()) return false;
    }
    return false;
}

void AddressChangeWatcher::start() {
    stop_.store(false, std::memory_order_release);
    thread_.start("", [this] { ipChange(); });
}

void AddressChangeWatcher::stop() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
}

void AddressChangeWatcher::ipChange() {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) {
        int e = errno;
        logWarning("Could not open NETLINK_ROUTE, ip-change detection wont work, %d (%s)", e, strerror(e));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joins the multicast group for IPv4 address additions and removals.
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        int e = errno;
        logWarning("Could not bind NETLINK_ROUTE, ip-change detection wont work, %d (%s)", e, strerror(e));
        return;
    }
    std::vector<std::uint8_t> buffer(kBufferSize);
    while (!stop_.load(std::memory_order_acquire)) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket.get(), &readable);
        // Set again on every pass because select may change the timeout it is given.
        timeval wait{1, 0};
        int ready = ::select(socket.get() + 1, &readable, nullptr, nullptr, &wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            logError("ipChange select error %d (%s)", e, strerror(e));
            return;
        }
        if (ready == 0) continue;
        // Does not block if the readable data is gone by the time recv runs.
        ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        // Lost messages may have held a new address.
        if (received < 0 && errno == ENOBUFS) restart_.store(true, std::memory_order_release);
        // Skips failed reads, including the ENOBUFS case above, and reads too short to hold a
        // header.
        if (received < static_cast<ssize_t>(kHeaderSize)) continue;
        if (batchAddsLocalAddress({buffer.data(), static_cast<std::size_t>(received)})) {
            restart_.store(true, std::memory_order_release);
        }
    }
}

}  // namespace tavlink
