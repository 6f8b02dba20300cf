#pragma once
// What one source of connections is, for everything that counts or throttles
// by peer (the connection limits, every line a peer causes): an IPv4 address,
// an IPv4-mapped one included, an IPv6 /64, or an IPv6 link-local address on
// the interface it arrived on. One host commonly owns a whole routed /64, so
// counting its addresses one by one would let it choose its own bound; on a
// link every host has the link-local prefix, so there the address is the host.
#include <sys/socket.h>

#include <string>

namespace tavlink {

// The source's key: the IPv4 address as text, the /64 written as "prefix::/64",
// or a link-local address with its interface index ("fe80::1%2").
std::string connectionSourceKey(const sockaddr_storage& peer);

}  // namespace tavlink
