// The lines peers make the daemon write are throttled by source, the same
// source the connection limits count: the addresses of one IPv6 /64 write no
// more than one address does. The real daemon runs in a network namespace of
// the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/network_namespace.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace source_log_throttle {
namespace {

constexpr int kConnections = 600;
// On a /64 of its own: the hosts of the server's own links count one by one.
constexpr const char* kServerAddress = "2001:db8:1:1::1";

std::string peerAddress(int index) { return "2001:db8:1:2::" + std::to_string(1000 + index); }

// The daemon's whole log for kConnections connections that each say hello and
// close, one after the other, from `addresses` distinct addresses of one /64
// taken in turn; empty when the daemon or its namespace did not come up.
std::string logOfConnectionsFrom(int addresses) {
    NetworkNamespace network;
    if (!network.valid()) return {};
    std::string setup = "link set lo up\naddr add " + std::string(kServerAddress) + "/64 dev lo nodad\n";
    for (int i = 0; i < addresses; ++i) setup += "addr add " + peerAddress(i) + "/128 dev lo nodad\n";
    if (network.shell("ip -batch - <<'EOF'\n" + setup + "EOF") != 0) return {};
    std::unique_ptr<TestServer> server;
    network.run([&] {
        server = std::make_unique<TestServer>(Settings{{"NetworkInterface", kServerAddress}, {"PingTimeout", "60"}},
                                              TestServer::fixedHardwareId());
    });
    if (!server->started()) return {};
    network.run([&] {
        for (int i = 0; i < kConnections; ++i) {
            ProtocolClient client;
            if (client.connect(server->port(), kServerAddress, peerAddress(i % addresses))) client.hello();
        }
    });
    // Summaries still pending are written as the log closes.
    server->stop();
    return server->log();
}

std::size_t lines(const std::string& text) {
    std::size_t count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

// Before, the log throttle keyed on the whole address: 600 addresses of a /64
// wrote hundreds of lines where one address wrote a few dozen.
TEST(SourceLogThrottleE2e, AddressesOfOneSlash64WriteNoMoreLinesThanOneAddress) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace";
    const std::string oneAddress = logOfConnectionsFrom(1);
    ASSERT_FALSE(oneAddress.empty());
    const std::string manyAddresses = logOfConnectionsFrom(kConnections);
    ASSERT_FALSE(manyAddresses.empty());
    // The same lines and summaries; a flood's summaries come once a window, so one
    // that lasted a little longer may write one more of each kind.
    EXPECT_LE(lines(manyAddresses), lines(oneAddress) + 8) << manyAddresses << "\n---- one address:\n" << oneAddress;
    EXPECT_NE(manyAddresses.find("2001:db8:1:2::/64: \""), std::string::npos) << manyAddresses;
}

}  // namespace
}  // namespace source_log_throttle
}  // namespace tavlink::test
