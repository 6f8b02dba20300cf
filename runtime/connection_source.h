#pragma once
// What one source of connections is, for everything that counts or throttles
// by peer (the connection limits, every line a peer causes): an IPv4 address,
// an IPv4-mapped one included, an IPv6 /64, an IPv6 link-local address on the
// interface it arrived on, or an IPv6 address on a prefix of one of the
// server's own links. One host commonly owns a whole routed /64, so counting
// its addresses one by one would let it choose its own bound; on a link of the
// server's own every address is a neighbour, and there the address is the host.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace tavlink {

// An IPv6 prefix one of the server's own interfaces is on.
struct LinkPrefix {
    in6_addr address{};
    unsigned length = 64;
};

// The prefixes of the server's own links as they are now; whoever watches the
// host's addresses hands them in at start and on every change. Sources keyed
// after the call follow them.
void setOwnLinkPrefixes(std::vector<LinkPrefix> prefixes);

// True when the address lies on the prefix.
bool onPrefix(const in6_addr& address, const LinkPrefix& prefix);

// The source's key: the IPv4 address as text, the /64 written as "prefix::/64",
// a link-local address with its interface index ("fe80::1%2"), or the address
// of a host on one of the server's own links.
std::string connectionSourceKey(const sockaddr_storage& peer);

}  // namespace tavlink
