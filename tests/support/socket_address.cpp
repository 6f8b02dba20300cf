/*
 * Turns numeric address text into a sockaddr_storage for the socket calls, trying IPv6 first and
 * then IPv4, and gives the length that matches the stored family.
 */
#include "tests/support/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tavlink::test {

std::optional<sockaddr_storage> socketAddress(const std::string& text, std::uint16_t port) {
    sockaddr_storage storage{};
    auto& six = reinterpret_cast<sockaddr_in6&>(storage);
    if (inet_pton(AF_INET6, text.c_str(), &six.sin6_addr) == 1) {
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        return storage;
    }
    // Zeroed again so the IPv4 form starts from an empty structure, whatever the IPv6 attempt left
    // in it.
    storage = {};
    auto& four = reinterpret_cast<sockaddr_in&>(storage);
    if (inet_pton(AF_INET, text.c_str(), &four.sin_addr) != 1) return std::nullopt;
    four.sin_family = AF_INET;
    four.sin_port = htons(port);
    return storage;
}

socklen_t socketAddressLength(const sockaddr_storage& address) {
    // Any family other than AF_INET6 counts as IPv4, an all-zero storage included.
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace tavlink::test
