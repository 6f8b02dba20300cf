#pragma once
// Numeric addresses as the socket calls take them, for tests that choose the
// source or the peer of a link.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavlink::test {

// An IPv6 or IPv4 address in numeric form (an IPv4-mapped one is IPv6), with
// the port; none for any other text.
std::optional<sockaddr_storage> socketAddress(const std::string& text, std::uint16_t port = 0);
// The length bind and connect take for that address.
socklen_t socketAddressLength(const sockaddr_storage& address);

}  // namespace tavlink::test
