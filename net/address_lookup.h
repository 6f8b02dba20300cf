#pragma once
// getaddrinfo's list, owned.
#include <netdb.h>

#include <memory>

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

}  // namespace tavlink
