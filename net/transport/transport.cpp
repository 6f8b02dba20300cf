#include "net/transport/transport.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "runtime/logger.h"

namespace tavlink {

bool prepareLink(Transport& transport) {
    if (transport.setNoDelay() != 0) {
        const int e = errno;
        logError("Error %d setting NODELAY for client, %s", e, strerror(e));
        return false;
    }
    return transport.handshake() != 0;
}

void waitUntilReadable(int fd) {
    if (fd < 0) return;
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace tavlink
