/*
 * This code turns received netlink route messages into address events. It keeps a set of
 * (interface, IPv4 address) pairs the host is known to have. The watcher thread subscribes to IPv4
 * address changes first. It then lists the present addresses over a second socket and polls for
 * announcements. Only an event whose pair was not in the set raises the restart flag. When the
 * kernel reports lost messages, the flag is raised and the set is rebuilt. start and stop share
 * the stop flag and the stop event with the thread.
 */
#include "net/discovery/address_change_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/logger.h"
#include "runtime/unique_fd.h"

namespace tavlink {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kHeaderSize = 16;    // struct nlmsghdr
constexpr std::size_t kAddrMsgSize = 8;    // struct ifaddrmsg
constexpr std::size_t kAttrHeaderSize = 4;  // struct rtattr
constexpr std::size_t kDumpBufferSize = 32768;
// Far more addresses than a host has; a dump past them is not waited for.
constexpr int kMaxDumpBatches = 64;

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

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
std::size_t align4(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// The IFA_LOCAL address among the attributes, when one of 4 bytes is there.
std::optional<std::array<std::uint8_t, 4>> localAttribute(std::span<const std::uint8_t> attributes) {
    std::size_t offset = 0;
    // The loop goes on while a whole attribute header is left. An attribute whose length runs past
    // the end makes the whole search give none.
    while (attributes.size() - offset >= kAttrHeaderSize) {
        std::size_t length = read16(attributes.data() + offset);
        std::uint16_t type = read16(attributes.data() + offset + 2);
        if (length < kAttrHeaderSize || length > attributes.size() - offset) return std::nullopt;
        if (type == IFA_LOCAL) {
            // An IFA_LOCAL attribute too short to hold 4 address bytes gives none instead of
            // reading past it.
            if (length < kAttrHeaderSize + 4) return std::nullopt;
            std::array<std::uint8_t, 4> address;
            std::memcpy(address.data(), attributes.data() + offset + kAttrHeaderSize, address.size());
            return address;
        }
        offset += align4(length);
        if (offset >= attributes.size()) return std::nullopt;
    }
    return std::nullopt;
}

struct RouteRequest {
    nlmsghdr header;
    ifaddrmsg body;
};

// Receives what arrives within a second; 0 when nothing did, -1 on failure
// (errno set).
ssize_t receiveWithin(int socket, std::vector<std::uint8_t>& buffer, std::size_t& received) {
    pollfd readable{socket, POLLIN, 0};
    int ready = ::poll(&readable, 1, 1000);
    // A timeout (0) and a poll failure (−1) are handed back unchanged.
    if (ready <= 0) return ready;
    ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // EAGAIN and EINTR count as nothing received, not as a failure.
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    received = static_cast<std::size_t>(n);
    return 1;
}

}  // namespace

RouteBatch walkRouteBatch(std::span<const std::uint8_t> batch) {
    RouteBatch result;
    std::size_t offset = 0;
    while (batch.size() - offset >= kHeaderSize) {
        const std::uint8_t* header = batch.data() + offset;
        std::size_t length = read32(header);
        std::uint16_t type = read16(header + 4);
        // A length shorter than a header or longer than what remains ends the walk, keeping the
        // events found so far.
        if (length < kHeaderSize || length > batch.size() - offset) break;
        if (type == NLMSG_DONE || type == NLMSG_ERROR) {
            result.ended = true;
            break;
        }
        if ((type == RTM_NEWADDR || type == RTM_DELADDR) && length >= kHeaderSize + kAddrMsgSize) {
            std::span<const std::uint8_t> message = batch.subspan(offset, length);
            if (auto address = localAttribute(message.subspan(kHeaderSize + kAddrMsgSize))) {
                // The interface index is read from ifaddrmsg's ifa_index, 4 bytes into the body.
                result.events.push_back({type == RTM_NEWADDR, read32(message.data() + kHeaderSize + 4), *address});
            }
        }
        offset += align4(length);
        if (offset >= batch.size()) break;
    }
    return result;
}

// A withdrawal erases the pair and never counts as new. An announcement counts only when insert
// adds the pair, so a lease renewal of a known pair gives false.
bool LocalAddresses::apply(const LocalAddressEvent& event) {
    auto key = std::make_pair(event.interfaceIndex, event.address);
    if (!event.added) {
        known_.erase(key);
        return false;
    }
    return known_.insert(key).second;
}

// The flag is cleared and the event drained so that an earlier stop does not end the new thread at
// once.
void AddressChangeWatcher::start() {
    stop_.store(false, std::memory_order_release);
    stopEvent_.drain();
    thread_.start("", [this] { ipChange(); });
}

void AddressChangeWatcher::stop() {
    stop_.store(true, std::memory_order_release);
    stopEvent_.signal();
    thread_.join();
}

// The flag is stored before the wake, so whoever is woken sees it set.
void AddressChangeWatcher::raiseRestart() {
    restart_.store(true, std::memory_order_release);
    woken_.signal();
}

void AddressChangeWatcher::learnPresentAddresses() {
    // The set is cleared first. If listing fails, it stays empty, and the next announcement of any
    // address counts as new.
    present_.clear();
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    RouteRequest request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // Only IPv4 addresses are asked for, matching the IPv4 group the watcher subscribes to.
    request.body.ifa_family = AF_INET;
    if (!socket || ::send(socket.get(), &request, sizeof(request), 0) != static_cast<ssize_t>(sizeof(request))) {
        int e = errno;
        logWarning("Could not list the local addresses, a renewed one restarts DNS-SD once, %d (%s)", e, strerror(e));
        return;
    }
    // A dump answers in batches of up to a page or so each.
    std::vector<std::uint8_t> buffer(kDumpBufferSize);
    for (int batch = 0; batch < kMaxDumpBatches && !stop_.load(std::memory_order_acquire); ++batch) {
        std::size_t received = 0;
        // A second with nothing, or a failure, ends the listing with what was learned so far.
        if (receiveWithin(socket.get(), buffer, received) <= 0) break;
        RouteBatch answer = walkRouteBatch({buffer.data(), received});
        for (const LocalAddressEvent& event : answer.events) present_.apply(event);
        // The end of the dump was seen. Otherwise the loop stops after kMaxDumpBatches batches or
        // on a stop.
        if (answer.ended) return;
    }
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
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        int e = errno;
        logWarning("Could not bind NETLINK_ROUTE, ip-change detection wont work, %d (%s)", e, strerror(e));
        return;
    }
    // Subscribed first: an address that comes meanwhile is either listed or announced after.
    learnPresentAddresses();
    std::vector<std::uint8_t> buffer(kBufferSize);
    // Without a stop event the flag is looked at every second.
    const int timeout = stopEvent_.valid() ? -1 : 1000;
    while (!stop_.load(std::memory_order_acquire)) {
        pollfd entries[2] = {{socket.get(), POLLIN, 0}, {stopEvent_.fd(), POLLIN, 0}};
        int ready = ::poll(entries, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            logError("ipChange select error %d (%s)", e, strerror(e));
            return;
        }
        // A signalled stop event only goes back to the loop condition, which then sees stop_ set.
        if (ready == 0 || entries[1].revents != 0) continue;
        ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        // Lost messages may have held a new address; what the host has now is asked afresh.
        if (received < 0 && errno == ENOBUFS) {
            raiseRestart();
            learnPresentAddresses();
        }
        // The failed recv after ENOBUFS, returning −1, also ends here.
        if (received < static_cast<ssize_t>(kHeaderSize)) continue;
        bool appeared = false;
        for (const LocalAddressEvent& event : walkRouteBatch({buffer.data(), static_cast<std::size_t>(received)}).events) {
            // apply comes first in the expression, so every event updates the set even after an
            // earlier one was new.
            appeared = present_.apply(event) || appeared;
        }
        if (appeared) raiseRestart();
    }
}

}  // namespace tavlink
