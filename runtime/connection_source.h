#pragma once
// What one source of connections is, for everything that counts or throttles
// by peer (the connection limits, every line a peer causes): an IPv4 address,
// an IPv4-mapped one included, or an IPv6 /64. One host commonly owns a whole
// /64, so counting its addresses one by one would let it choose its own bound.
#include <sys/socket.h>

#include <string>

namespace tavlink {

// The source's key: the IPv4 address as text, or the /64 written as "prefix::/64".
std::string connectionSourceKey(const sockaddr_storage& peer);

}  // namespace tavlink
