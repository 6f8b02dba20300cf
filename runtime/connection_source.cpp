/*
 * Turns a peer's socket address into the key that connection limits and per-peer counts use. IPv4
 * and IPv4-mapped peers give their plain address text, and IPv6 link-local peers add the interface
 * index. IPv6 peers on a prefix handed to setOwnLinkPrefixes keep their whole address, and other
 * IPv6 peers collapse to their /64. The prefix list is replaced wholesale under one mutex, which
 * is held only while prefixes are tested.
 */
#include "runtime/connection_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

// A leaf lock: nothing is called while it is held.
std::mutex& prefixMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<LinkPrefix>& ownPrefixes() {
    static std::vector<LinkPrefix> prefixes;
    return prefixes;
}

bool onOwnLink(const in6_addr& address) {
    std::lock_guard lock(prefixMutex());
    const auto& prefixes = ownPrefixes();
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const LinkPrefix& prefix) { return onPrefix(address, prefix); });
}

// An empty result means inet_ntop failed, and each caller then moves on to the next key form.
std::string addressText(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET6, &address, text, sizeof(text)) ? std::string(text) : std::string();
}

}  // namespace

void setOwnLinkPrefixes(std::vector<LinkPrefix> prefixes) {
    std::lock_guard lock(prefixMutex());
    ownPrefixes() = std::move(prefixes);
}

bool onPrefix(const in6_addr& address, const LinkPrefix& prefix) {
    // Lengths over 128 are clamped. With 60, memcmp compares 7 whole bytes and the mask 0xf0
    // checks the top four bits of byte 7. At 128, rest is 0, so byte 16 is never read.
    const unsigned length = std::min(prefix.length, 128u);
    const unsigned whole = length / 8, rest = length % 8;
    if (std::memcmp(address.s6_addr, prefix.address.s6_addr, whole) != 0) return false;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return ((address.s6_addr[whole] ^ prefix.address.s6_addr[whole]) & mask) == 0;
}

std::string connectionSourceKey(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // A link-local address names one host on one link: the whole address
        // and the interface it came in on.
        if (IN6_IS_ADDR_LINKLOCAL(&six)) {
            const std::uint32_t scope = reinterpret_cast<const sockaddr_in6&>(peer).sin6_scope_id;
            if (std::string text = addressText(six); !text.empty()) return text + "%" + std::to_string(scope);
        }
        if (!IN6_IS_ADDR_V4MAPPED(&six)) {
            if (onOwnLink(six)) {
                if (std::string text = addressText(six); !text.empty()) return text;
            }
            in6_addr prefix{};
            // The last 8 bytes stay zero, so 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
            std::memcpy(prefix.s6_addr, six.s6_addr, 8);
            if (std::string text = addressText(prefix); !text.empty()) return text + "/64";
        }
    }
    // IPv4 and IPv4-mapped peers end here.
    return addressToText(peer).value_or("(unknown address)");
}

}  // namespace tavlink
