#pragma once
// Many sources that each keep connections open to a daemon in a network
// namespace, sending the same first bytes on each (none: silent) and reopening
// each one as soon as the server closes it, until finished.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/network_namespace.h"

namespace tavlink::test {

// A socket from source to 127.0.0.1:port whose connect is under way, or -1.
int startConnect(const std::string& source, std::uint16_t port);

// 127.0.0.first and the count - 1 addresses after it.
std::vector<std::string> loopbackSources(int first, int count);

struct ChurnSpec {
    std::vector<std::string> sources;
    int perSource = 1;
    std::vector<std::uint8_t> firstBytes;  // sent once on each connection
};

class ConnectionChurn {
public:
    ConnectionChurn(const NetworkNamespace& network, std::uint16_t port, ChurnSpec spec);
    ~ConnectionChurn() { finish(); }
    ConnectionChurn(const ConnectionChurn&) = delete;
    ConnectionChurn& operator=(const ConnectionChurn&) = delete;

    void finish();
    // Connections tried so far, the first ones included.
    std::size_t opened() const { return opened_.load(); }
    // Closed or refused by the server.
    std::size_t ended() const { return ended_.load(); }

private:
    void run(std::uint16_t port);

    const ChurnSpec spec_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0}, ended_{0};
    std::thread thread_;
};

}  // namespace tavlink::test
