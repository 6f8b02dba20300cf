/*
 * Readies a fresh link: no-delay first, then the handshake.
 */
#include "net/transport/transport.h"

#include <cerrno>
#include <cstring>

#include "runtime/logger.h"

namespace tavlink {

bool prepareLink(Transport& transport) {
    if (transport.setNoDelay() != 0) {
        // Copied first, since logging may change errno.
        const int e = errno;
        logError("Error %d setting NODELAY for client, %s", e, strerror(e));
        return false;
    }
    return transport.handshake() != 0;
}

}  // namespace tavlink
