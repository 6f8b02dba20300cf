#include "runtime/connection_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/text_helpers.h"

namespace tavlink {

std::string connectionSourceKey(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // A link-local address names one host on one link: the whole address
        // and the interface it came in on.
        if (IN6_IS_ADDR_LINKLOCAL(&six)) {
            char text[INET6_ADDRSTRLEN] = {};
            const std::uint32_t scope = reinterpret_cast<const sockaddr_in6&>(peer).sin6_scope_id;
            if (inet_ntop(AF_INET6, &six, text, sizeof(text))) return std::string(text) + "%" + std::to_string(scope);
        }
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
