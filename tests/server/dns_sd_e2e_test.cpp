// The daemon's DNS-SD announcement seen from the other end of a veth pair
// between two namespaces of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>

#include "tests/support/mdns_client.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
using test::DnsRecord;
using test::MdnsPeer;

constexpr const char* kType = "_tavlink._tcp.local";
constexpr const char* kInstance = "Lab Box._tavlink._tcp.local";

// A record with TTL zero counts as a withdrawal (goodbye); any other TTL counts as an
// announcement.
bool isGoodbye(const DnsRecord& record) { return record.ttl == 0; }

class DnsSdE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating namespaces and veth links needs root, so the whole suite is skipped for other
        // users rather than failing.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
        ASSERT_TRUE(server_.valid() && peer_.valid());
        ASSERT_TRUE(test::linkNamespaces(server_, "192.0.2.1/24", peer_, "192.0.2.2/24"));
        // Both sockets are created inside peer_.run, so they belong to the peer namespace and only
        // see what crosses the veth link. They live in optionals because they cannot be built in
        // the fixture's constructor.
        peer_.run([&] {
            querier_.emplace(MdnsPeer::querier("192.0.2.2"));
            listener_.emplace(MdnsPeer::listener("192.0.2.2"));
        });
        ASSERT_TRUE(querier_->valid() && listener_->valid());
    }

    // The daemon inside the namespace, with the fixed hardware id.
    static std::unique_ptr<test::TestServer> startIn(const test::NetworkNamespace& network,
                                                     test::Settings settings = {{"UseAVAHI", "1"}}) {
        // The friendly name is appended after the caller's settings, so "Lab Box" is always the
        // name used, matching kInstance. A caller that passes its own settings replaces the
        // default list, so it must supply UseAVAHI itself.
        settings.emplace_back("DNSFriendlyName", "Lab Box");
        std::unique_ptr<test::TestServer> server;
        network.run([&] {
            server = std::make_unique<test::TestServer>(std::move(settings), test::TestServer::fixedHardwareId());
        });
        // This uses EXPECT, not ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value. Callers repeat the check with ASSERT_TRUE.
        EXPECT_TRUE(server->started()) << server->log();
        return server;
    }

    // Waits on the group for a PTR of the instance that is (or is not) a goodbye, received after since.
    bool heard(bool goodbye, std::chrono::steady_clock::time_point since, DnsRecord* found = nullptr,
               MdnsPeer::Ms within = 30s) {
        // The listener calls this with its received records. It succeeds on the first PTR for
        // kType that points at kInstance, has the wanted goodbye state and arrived no earlier than
        // since, copying that record out when found is given.
        auto match = [&](const MdnsPeer::Records& records) {
            for (const auto& record : test::recordsOf(records, kType, test::kDnsTypePtr)) {
                // The since bound keeps earlier traffic from matching. For example, a goodbye from
                // before an address change would otherwise satisfy a later wait.
                if (record.target == kInstance && isGoodbye(record) == goodbye && record.receivedAt >= since) {
                    if (found) *found = record;
                    return true;
                }
            }
            return false;
        };
        return listener_->waitFor(match, within);
    }

    test::NetworkNamespace server_;
    test::NetworkNamespace peer_;
    std::optional<MdnsPeer> querier_;
    std::optional<MdnsPeer> listener_;
};

TEST_F(DnsSdE2e, AnnouncesNamePortAndHardwareIdAndSaysGoodbyeAtShutdown) {
    auto start = std::chrono::steady_clock::now();
    auto server = startIn(server_);
    ASSERT_TRUE(server->started());

    auto ptr = querier_->ask(kType, test::kDnsTypePtr);
    ASSERT_TRUE(ptr) << server->log();
    EXPECT_EQ(kInstance, ptr->target);
    auto srv = querier_->ask(kInstance, test::kDnsTypeSrv);
    ASSERT_TRUE(srv);
    EXPECT_EQ(server->port(), srv->port);
    auto txt = querier_->ask(kInstance, test::kDnsTypeTxt);
    ASSERT_TRUE(txt);
    EXPECT_EQ(std::vector<std::string>{test::TestServer::kFixedHardwareId}, txt->texts);
    EXPECT_TRUE(heard(false, start)) << "no multicast announcement";

    // The time is taken before stop so that a goodbye sent during shutdown still falls inside the
    // window.
    auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(0, server->stop().status);
    EXPECT_TRUE(heard(true, stopping)) << server->log();
}

TEST_F(DnsSdE2e, NewAddressWithdrawsTheServiceAndAnnouncesItAgainAfterFiveSeconds) {
    auto start = std::chrono::steady_clock::now();
    auto server = startIn(server_);
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(heard(false, start)) << server->log();

    auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(0, server_.shell("ip addr add 198.51.100.1/24 dev veth0"));
    DnsRecord goodbye, again;
    ASSERT_TRUE(heard(true, added, &goodbye)) << server->log();
    // The re-announcement is searched for only from the goodbye's arrival onward. The 4s lower
    // bound then shows the service stayed withdrawn for most of the delay named in the test.
    ASSERT_TRUE(heard(false, goodbye.receivedAt, &again)) << server->log();
    EXPECT_GE(again.receivedAt - goodbye.receivedAt, 4s);
    auto ptr = querier_->ask(kType, test::kDnsTypePtr);
    ASSERT_TRUE(ptr);
    EXPECT_EQ(kInstance, ptr->target);
}

// A lease renewal announces an address the host already has, with new
// lifetimes: the service stays. An address the host did not have still
// withdraws it.
TEST_F(DnsSdE2e, RenewedAddressKeepsTheServiceANewOneRestartsIt) {
    auto start = std::chrono::steady_clock::now();
    auto server = startIn(server_);
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(heard(false, start)) << server->log();

    auto renewed = std::chrono::steady_clock::now();
    // The command changes only the lifetimes of the address the namespace already has, which is
    // what a lease renewal looks like.
    ASSERT_EQ(0, server_.shell("ip addr change 192.0.2.1/24 dev veth0 valid_lft 600 preferred_lft 600"));
    // The watcher reacts within a second of a change; a goodbye would come by now.
    EXPECT_FALSE(heard(true, renewed, nullptr, 3s)) << "the renewal withdrew the service\n" << server->log();

    auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(0, server_.shell("ip addr add 198.51.100.1/24 dev veth0"));
    DnsRecord goodbye;
    // The search starts at renewed, not added, so a goodbye caused by the renewal would also be
    // caught. The next line then requires that the goodbye arrived only after the new address was
    // added.
    ASSERT_TRUE(heard(true, renewed, &goodbye)) << server->log();
    EXPECT_GE(goodbye.receivedAt, added);
}

TEST_F(DnsSdE2e, SecondResponderWithTheSameNameIsRenamed) {
    auto first = startIn(server_);
    ASSERT_TRUE(first->started());
    ASSERT_TRUE(querier_->ask(kType, test::kDnsTypePtr)) << first->log();

    auto second = startIn(peer_);
    ASSERT_TRUE(second->started());
    std::set<std::string> instances;
    // The instances set lives outside the lambda, so targets accumulate across calls until two
    // distinct live instance names have been seen.
    auto both = [&](const MdnsPeer::Records& records) {
        for (const auto& record : test::recordsOf(records, kType, test::kDnsTypePtr)) {
            if (!isGoodbye(record)) instances.insert(record.target);
        }
        return instances.size() >= 2;
    };
    ASSERT_TRUE(querier_->waitFor(both, 30s, std::make_pair(std::string(kType), test::kDnsTypePtr)))
        << second->log();
    EXPECT_EQ((std::set<std::string>{kInstance, "Lab Box #2._tavlink._tcp.local"}), instances);
    EXPECT_TRUE(second->waitForLog("renaming \"Lab Box\" to \"Lab Box #2\"")) << second->log();
    // Only the daemon that came second renames itself. The one that already held the name logs no
    // rename at all.
    EXPECT_EQ(0u, first->countInLog("renaming"));
}

TEST_F(DnsSdE2e, UseAvahiOffAnnouncesNothing) {
    // This list replaces the default settings, so mDNS is switched off for this daemon.
    auto server = startIn(server_, {{"UseAVAHI", "0"}});
    ASSERT_TRUE(server->started());
    EXPECT_FALSE(querier_->ask(kType, test::kDnsTypePtr, 3s));
    bool mdnsBound = false;
    // The UDP socket table is read inside the server namespace, so only that namespace's sockets
    // are searched for the local port entry.
    server_.run([&] { mdnsBound = test::readFile("/proc/thread-self/net/udp").find(":14E9 ") != std::string::npos; });
    EXPECT_FALSE(mdnsBound);
}

}  // namespace
}  // namespace tavlink
