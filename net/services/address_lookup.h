#pragma once
// getaddrinfo's list, owned.
#include <netdb.h>

#include <memory>
#include <optional>
#include <string>

namespace tavlink {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo's result code; on a failure the list is empty.
inline int lookUpAddress(const char* node, const char* service, const addrinfo& hints, AddrInfoList& list) {
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(node, service, &hints, &raw);
    list.reset(rc == 0 ? raw : nullptr);
    return rc;
}

// The stream addresses a listener binds: on the named interface address, or
// the wildcard; port 0 lets the system choose (also for the wildcard, which
// getaddrinfo cannot give without a service).
inline int lookUpListenAddress(const std::optional<std::string>& interfaceText, int port, AddrInfoList& list) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string portText = std::to_string(port);
    return lookUpAddress(interfaceText ? interfaceText->c_str() : nullptr, portText.c_str(), hints, list);
}

}  // namespace tavlink
