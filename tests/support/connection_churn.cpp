/*
 * Keeps a fixed set of nonblocking TCP connections to a loopback port busy on one background
 * thread. Each slot is bound to one source address and sends the configured first bytes once. A
 * slot is reopened on the next pass as soon as the server closes, resets or refuses it. opened_
 * and ended_ count those two events for the test thread. finish, which the destructor also runs,
 * sets the stop flag and joins; the loop sees the flag within one 20 ms poll.
 */
#include "tests/support/connection_churn.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "runtime/unique_fd.h"
#include "tests/support/socket_address.h"

namespace tavlink::test {

// Binding the source before connecting fixes the client address the server sees. Any failure
// closes the socket through UniqueFd and yields -1. EINPROGRESS is the normal result of a
// nonblocking connect, so the socket is handed back while the handshake is still under way.
int startConnect(const std::string& source, std::uint16_t port) {
    const auto local = socketAddress(source), remote = socketAddress("127.0.0.1", port);
    if (!local || !remote) return -1;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const socklen_t length = socketAddressLength(*remote);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), length) != 0) return -1;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*remote), length) != 0 && errno != EINPROGRESS) {
        return -1;
    }
    return fd.release();
}

std::vector<std::string> loopbackSources(int first, int count) {
    std::vector<std::string> sources;
    for (int i = first; i < first + count; ++i) sources.push_back("127.0.0." + std::to_string(i));
    return sources;
}

ConnectionChurn::ConnectionChurn(const NetworkNamespace& network, std::uint16_t port, ChurnSpec spec)
    : spec_(std::move(spec)) {
    // The worker thread is started from inside network.run, so it begins in whatever setting run
    // gives its callback.
    network.run([&] { thread_ = std::thread([this, port] { run(port); }); });
}

void ConnectionChurn::finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ConnectionChurn::run(std::uint16_t port) {
    struct Link {
        UniqueFd fd;
        std::size_t sent = 0;
    };
    // Slot i belongs to source i / perSource: with two sources and perSource 3, slots 0 to 2 use
    // the first source and slots 3 to 5 the second.
    const std::size_t perSource = static_cast<std::size_t>(spec_.perSource);
    std::vector<Link> links(spec_.sources.size() * perSource);
    std::vector<pollfd> entries(links.size());
    const std::vector<std::uint8_t>& first = spec_.firstBytes;
    char chunk[4096];
    while (!stop_) {
        for (std::size_t i = 0; i < links.size(); ++i) {
            if (!links[i].fd) {
                // A connect that fails to start leaves the slot empty. Its pollfd then holds -1,
                // which poll skips, and the slot is tried again on the next pass; each try is
                // counted in opened_.
                links[i] = {UniqueFd(startConnect(spec_.sources[i / perSource], port)), 0};
                opened_.fetch_add(1);
            }
            // POLLOUT is asked for only while some of the first bytes are unsent, so with empty
            // firstBytes a slot waits only for reads.
            const short more = links[i].sent < first.size() ? POLLOUT : 0;
            entries[i] = {links[i].fd.get(), static_cast<short>(POLLIN | more), 0};
        }
        // On a timeout or an error nothing is handled, and the loop goes back to reopening slots
        // and rebuilding the poll set.
        if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const pollfd& entry = entries[i];
            if (entry.fd < 0 || entry.revents == 0) continue;
            Link& link = links[i];
            if ((entry.revents & POLLOUT) && link.sent < first.size()) {
                const ssize_t n =
                    ::send(entry.fd, first.data() + link.sent, first.size() - link.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) link.sent += static_cast<std::size_t>(n);
            }
            // Closed, reset or refused: open it again at once.
            if ((entry.revents & (POLLIN | POLLERR | POLLHUP)) &&
                ::recv(entry.fd, chunk, sizeof(chunk), MSG_DONTWAIT) <= 0) {
                // Resetting the Link closes its descriptor and zeroes sent, so the slot is
                // reopened and its first bytes are sent again on the next pass. Data from the
                // server is read and dropped; only a zero or failed recv ends the link.
                link = Link();
                ended_.fetch_add(1);
            }
        }
    }
}

}  // namespace tavlink::test
