// Per-source bounds that an attacker cannot turn against honest clients: a
// remote IPv6 host counts as its /64 while each host on the server's own links
// counts on its own, and peers holding the pool of connections that
// have not said hello make room for a newcomer instead of keeping it out. The
// real daemon runs in a network namespace, so clients come from many source
// addresses.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/limits.h"
#include "runtime/unique_fd.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socket_address.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_server.h"
#include "tests/support/tls_client.h"

namespace tavlink::test {
namespace connection_sources {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kHelloType = 0, kEchoType = 2, kEchoReplyType = 17;

// A TCP connection from source to destination (numeric, either family), or -1.
int connectFrom(const std::string& source, const std::string& destination, std::uint16_t port,
                std::uint32_t scope = 0) {
    std::optional<sockaddr_storage> local = socketAddress(source), remote = socketAddress(destination, port);
    if (!local || !remote || local->ss_family != remote->ss_family) return -1;
    if (scope != 0 && local->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(*local).sin6_scope_id = scope;
        reinterpret_cast<sockaddr_in6&>(*remote).sin6_scope_id = scope;
    }
    const socklen_t length = socketAddressLength(*remote);
    UniqueFd fd(::socket(remote->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), length) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*remote), length) != 0) {
        return -1;
    }
    return fd.release();
}

std::unique_ptr<ProtocolClient> clientFrom(const std::string& source, const std::string& destination,
                                           std::uint16_t port, std::uint32_t scope = 0) {
    const int fd = connectFrom(source, destination, port, scope);
    if (fd < 0) return nullptr;
    auto client = std::make_unique<ProtocolClient>();
    client->adopt(fd);
    return client;
}

bool servedEcho(ProtocolClient& client) {
    return client.hello() && client.send(ClientMessage::of(kEchoType)) &&
           client.receiveType(kEchoReplyType, 20s).has_value();
}

// Hosts said hello from, each its own connection, kept open; how many were served.
int helloFromEach(const std::vector<std::string>& sources, const std::string& destination, std::uint16_t port,
                  std::uint32_t scope, std::vector<std::unique_ptr<ProtocolClient>>& clients) {
    int served = 0;
    for (const std::string& source : sources) {
        auto client = clientFrom(source, destination, port, scope);
        if (client && client->hello()) ++served;
        if (client) clients.push_back(std::move(client));
    }
    return served;
}

std::vector<std::string> hosts(const std::string& prefix, int count) {
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i) made.push_back(prefix + std::to_string(100 + i));
    return made;
}

// Before, the hosts of the server's own /64 were one source (the 33rd refused
// without a byte), and before that every address of any /64 counted on its own,
// so one remote host took all slots. The server's address comes after it
// started: the prefixes follow the interfaces.
TEST(ConnectionSourcesE2e, HostsOnTheServersOwnLinkCountEachWhileARemoteSlash64HoldsItsBound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    NetworkNamespace network, lan;
    ASSERT_TRUE(network.valid() && lan.valid());
    ASSERT_EQ(network.shell("ip link set lo up"), 0);
    std::unique_ptr<TestServer> server;
    network.run([&] {
        server = std::make_unique<TestServer>(Settings{{"NetworkInterface", "::"}}, TestServer::fixedHardwareId());
    });
    ASSERT_TRUE(server && server->started()) << (server ? server->log() : "");
    ASSERT_TRUE(network.waitForNetlinkListener(NETLINK_ROUTE, RTMGRP_IPV6_IFADDR)) << server->log();

    constexpr int kHosts = 40;
    ASSERT_TRUE(linkNamespaces(network, "2001:db8:1:2::1/64 nodad", lan, "2001:db8:1:2::2/64 nodad"));
    ASSERT_EQ(network.shell("ip addr add fe80::1/64 dev veth0 nodad && "
                            "ip -6 route add 2001:db8:9:9::/64 via 2001:db8:1:2::2 dev veth0"),
              0);
    std::string setup;
    for (int i = 0; i < kHosts; ++i) {
        const std::string host = std::to_string(100 + i);
        setup += "addr add 2001:db8:1:2::" + host + "/128 dev veth0 nodad\n"
                 "addr add fe80::" + host + "/64 dev veth0 nodad\n"
                 "addr add 2001:db8:9:9::" + host + "/128 dev lo nodad\n";
    }
    ASSERT_EQ(lan.shell("ip -batch - <<'EOF'\n" + setup + "EOF"), 0);
    ASSERT_TRUE(server->waitForLog("count one address each: 2001:db8:1:2::/64")) << server->log();

    std::vector<std::unique_ptr<ProtocolClient>> clients;
    int onLink = 0, linkLocal = 0, remote = 0;
    lan.run([&] {
        const std::uint32_t veth = if_nametoindex("veth0");
        onLink = helloFromEach(hosts("2001:db8:1:2::", kHosts), "2001:db8:1:2::1", server->port(), 0, clients);
        linkLocal = helloFromEach(hosts("fe80::", kHosts), "fe80::1", server->port(), veth, clients);
        remote = helloFromEach(hosts("2001:db8:9:9::", kHosts), "2001:db8:1:2::1", server->port(), 0, clients);
    });
    EXPECT_EQ(onLink, kHosts) << server->log();
    EXPECT_EQ(linkLocal, kHosts) << server->log();
    EXPECT_LE(remote, 32) << server->log();
    EXPECT_GE(remote, 16) << server->log();
    bool otherServed = false;
    lan.run([&] {
        auto other = clientFrom("2001:db8:1:2::2", "2001:db8:1:2::1", server->port());
        otherServed = other && servedEcho(*other);
    });
    EXPECT_TRUE(otherServed) << server->log();
    EXPECT_NE(server->log().find("from 2001:db8:9:9::/64: at most 32 connections from one address"), std::string::npos)
        << server->log();
}

// Source addresses that each keep their 8 connections open without a byte,
// reopening each one as soon as the server closes it: one address more than
// the pool of connections before hello holds, so the flood's own newcomers keep
// making room, however slowly deadlines close the others on a loaded machine.
class SilentFlood {
public:
    static constexpr int kPerAddress = static_cast<int>(kMaxBeforeHelloPerAddress);
    static constexpr int kAddresses = static_cast<int>(kMaxBeforeHello) / kPerAddress + 1;

    SilentFlood(const NetworkNamespace& network, std::uint16_t port) {
        network.run([&] { thread_ = std::thread([this, port] { run(port); }); });
    }
    ~SilentFlood() {
        stop_ = true;
        thread_.join();
    }
    int open() const { return open_.load(); }

private:
    void run(std::uint16_t port) {
        std::vector<UniqueFd> fds(kAddresses * kPerAddress);
        while (!stop_) {
            int open = 0;
            std::vector<pollfd> entries;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                const std::string source = "127.0.0." + std::to_string(2 + i / kPerAddress);
                if (!fds[i]) fds[i] = UniqueFd(connectFrom(source, "127.0.0.1", port));
                if (fds[i]) ++open;
                entries.push_back({fds[i].get(), POLLIN, 0});
            }
            open_ = open;
            if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (entries[i].fd >= 0 && entries[i].revents != 0) fds[i] = UniqueFd();
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::thread thread_;
};

struct HonestClient {
    const char* name;
    bool tls;
};

class FullPoolBeforeHello : public NamespacedDaemonTest, public ::testing::WithParamInterface<HonestClient> {
protected:
    static const TestCertificates& certificates() {
        static TestCertificates made;
        return made;
    }

    // Connect (and handshake), hello, and the server's answer.
    bool honestHello() {
        const auto hello = encodeFrame(ClientMessage::of(kHelloType, helloPayload("c", "h", {5, 6, 0})),
                                       Compression::Never);
        bool ok = false;
        network_->run([&] {
            if (!GetParam().tls) {
                auto client = clientFrom("127.0.0.250", "127.0.0.1", server_->port());
                ok = client && client->hello().has_value();
                return;
            }
            TlsClient client;
            std::uint8_t sizes[8];
            ok = client.connect(server_->port()) && client.writeAll(hello.data(), hello.size()) &&
                 client.readAll(sizes, sizeof(sizes));
        });
        return ok;
    }
};

// Before, the pool refused the newcomer: a few honest clients in hundreds got in.
TEST_P(FullPoolBeforeHello, AnHonestClientThatSaysHelloGetsIn) {
#if defined(__SANITIZE_THREAD__)
    const bool slowedDaemon = true;
#else
    const bool slowedDaemon = sizeof(TAVLINK_EMULATOR) > 1;
#endif
    if (slowedDaemon) {
        // An emulated or thread-checked daemon takes the flood's reconnections slower than they
        // come, so the pool never holds still full; the pool's own test covers making room there.
        GTEST_SKIP() << "the flood cannot fill the pool of a daemon this slow";
    }
    Settings settings{{"PingTimeout", "60"}};
    if (GetParam().tls) {
        ASSERT_TRUE(certificates().ok());
        settings.emplace_back("SSLCert", certificates().serverPem());
    }
    start(settings);
    const pid_t pid = server_->process().pid();
    const std::size_t before = openDescriptorCount(pid);
    SilentFlood flood(*network_, server_->port());
    // Full, or as good as: on a loaded machine the first of the flood reach their hello
    // deadline before the last are in, and the flood reopens them, so a few are always on
    // their way.
    const std::size_t nearlyFull = before + kMaxBeforeHello - kMaxBeforeHelloPerAddress;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (openDescriptorCount(pid) < nearlyFull && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(openDescriptorCount(pid), nearlyFull) << server_->log();
    int served = 0;
    for (int attempt = 0; attempt < 10; ++attempt) served += honestHello() ? 1 : 0;
    EXPECT_GE(served, 9) << server_->log();
    // A newcomer may also find room that a deadline made meanwhile; the flood
    // holds more than the pool, so its own newcomers make room the other way.
    EXPECT_TRUE(server_->waitForLog("that had not said hello, to make room for new ones")) << server_->log();
}

INSTANTIATE_TEST_SUITE_P(Links, FullPoolBeforeHello,
                         ::testing::Values(HonestClient{"Plain", false}, HonestClient{"Tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace connection_sources
}  // namespace tavlink::test
