#include "runtime/connection_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "runtime/text_helpers.h"

namespace tavlink {

std::string connectionSourceKey(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&six)) {
            in6_addr prefix{};
            std::memcpy(prefix.s6_addr, six.s6_addr, 8);
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET6, &prefix, text, sizeof(text))) return std::string(text) + "/64";
        }
    }
    return addressToText(peer).value_or("(unknown address)");
}

}  // namespace tavlink
