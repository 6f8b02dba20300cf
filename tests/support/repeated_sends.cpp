/*
 * Keeps a socket's send buffer filled with the same bytes until stopped, standing in for a peer
 * that never reads.
 */
#include "tests/support/repeated_sends.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace tavlink::test {

void sendRepeatedly(int fd, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds between,
                    const std::atomic<bool>& stop) {
    std::size_t at = 0;
    while (!stop) {
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 50) != 1) continue;
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        // at wraps to 0 only after a whole round, for example 100 bytes sent as 60 then 40, so the
        // pause falls between rounds.
        if (n > 0) at = (at + static_cast<std::size_t>(n)) % bytes.size();
        if (at == 0 && between.count() > 0) std::this_thread::sleep_for(between);
    }
}

}  // namespace tavlink::test
