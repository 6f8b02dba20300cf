// The advertiser in-process: its names, and its announcements seen from the
// other end of a veth pair between two namespaces of the test's own.
#include "net/discovery/dns_service_advertiser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "runtime/config_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/mdns_client.h"
#include "tests/support/network_namespace.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
using test::MdnsPeer;

// Each name gets " (SSL)" or the "_ssl" prefix only when the flag is true, and results are cut to
// fixed byte limits.
TEST(DnsServiceNames, InstanceNameAndServiceType) {
    EXPECT_EQ("Tavrel USB Sharing (SSL)", instanceNameFor("Tavrel USB Sharing", true));
    EXPECT_EQ("Tavrel USB Sharing", instanceNameFor("Tavrel USB Sharing", false));
    EXPECT_EQ("_ssl_tavlink._tcp", serviceTypeFor("_tavlink._tcp", true));
    EXPECT_EQ("_tavlink._tcp", serviceTypeFor("_tavlink._tcp", false));
    // A 40-byte type with "_ssl" in front comes to 44 bytes and is cut to 31: "_ssl" plus 27 of
    // the x's.
    EXPECT_EQ(std::string(31, 'x').insert(0, "_ssl").substr(0, 31), serviceTypeFor(std::string(40, 'x'), true));
    // A 200-byte name with " (SSL)" comes to 206 bytes and is cut to 127.
    EXPECT_EQ(127u, instanceNameFor(std::string(200, 'n'), true).size());
    // A 121-byte name plus the 6-byte suffix is exactly 127 bytes, so it is kept whole.
    EXPECT_EQ(std::string(121, 'n') + " (SSL)", instanceNameFor(std::string(121, 'n'), true));
}

// A cut never splits a multi-byte sequence; a character that does not fit whole is dropped
// entirely, so a 4-byte character under a limit of 3 leaves an empty string.
TEST(DnsServiceNames, CutsKeepWholeUtf8Characters) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 63, "abc"},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab" + euro, 3, "ab"},
        {"ab" + euro, 4, "ab"},
        {"ab" + euro, 5, "ab" + euro},
        {euro + euro, 4, euro},
        {"\xF0\x9F\x98\x80z", 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, cutAtUtf8Boundary(c.text, c.max)) << c.text << " " << c.max;
    }
    // Thirty three-byte characters fit whole in an instance name but not in one DNS label, where
    // 63 bytes hold exactly 21 of them.
    std::string longName;
    for (int i = 0; i < 30; ++i) longName += euro;  // 90 bytes
    std::string cut = instanceNameFor(longName, false);
    EXPECT_EQ(longName, cut);
    EXPECT_EQ(63u, cutAtUtf8Boundary(cut, kDnsLabelMax).size());
}

// The responder's side is "server", the querying side "peer".
class AdvertiserOnVeth : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating namespaces and the veth pair needs root, so other users skip these tests.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
        ASSERT_TRUE(server_.valid() && peer_.valid());
        ASSERT_TRUE(test::linkNamespaces(server_, "192.0.2.1/24", peer_, "192.0.2.2/24"));
        // The querier is made inside the peer namespace so that its socket belongs there and
        // reaches the server only across the veth pair.
        peer_.run([&] { querier_.emplace(MdnsPeer::querier("192.0.2.2")); });
        ASSERT_TRUE(querier_->valid());
    }

    // Collects the advertiser's log lines, which the refusal test counts.
    test::LogCapture log_;
    test::NetworkNamespace server_;
    test::NetworkNamespace peer_;
    std::optional<MdnsPeer> querier_;
};

TEST_F(AdvertiserOnVeth, TlsServiceHasSslTypeNamePortAndTxt) {
    // The instance name passed in already carries " (SSL)", while the "_ssl" service type queried
    // below comes from the advertiser itself.
    DnsServiceAdvertiser advertiser({instanceNameFor("Bench Box", true), true, "nb0a1b2c3d4e5f", 7574});
    server_.run([&] { ASSERT_EQ(0, advertiser.start()); });

    auto ptr = querier_->ask("_ssl_tavlink._tcp.local", test::kDnsTypePtr);
    ASSERT_TRUE(ptr);
    EXPECT_EQ("Bench Box (SSL)._ssl_tavlink._tcp.local", ptr->target);
    auto srv = querier_->ask(ptr->target, test::kDnsTypeSrv);
    ASSERT_TRUE(srv);
    EXPECT_EQ(7574, srv->port);
    auto txt = querier_->ask(ptr->target, test::kDnsTypeTxt);
    ASSERT_TRUE(txt);
    EXPECT_EQ(std::vector<std::string>{"nb0a1b2c3d4e5f"}, txt->texts);
    // The SRV target must also resolve to an address record.
    auto host = querier_->ask(srv->target, test::kDnsTypeA);
    EXPECT_TRUE(host);
    advertiser.stop();
}

TEST_F(AdvertiserOnVeth, RefusedRegistrationIsLoggedAndTriedAgainAfterThePause) {
    // An invalid service type makes every registration fail until the property is removed.
    ASSERT_TRUE(configStore().setConfigProperty("MDNSServiceName", "not-a-service-type"));
    DnsServiceAdvertiser advertiser({"Bench Box", false, "nb0a1b2c3d4e5f", 7575});
    server_.run([&] { ASSERT_EQ(0, advertiser.start()); });
    const std::string refused = "There was an error registering the dnssd service ";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log_.count(refused) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_GE(log_.count(refused), 2u) << log_.text();

    // The type is read at every start: once it is right, the service appears.
    configStore().removeConfigProperty("MDNSServiceName");
    // This query succeeds only if a later start reads the default type again.
    auto ptr = querier_->ask("_tavlink._tcp.local", test::kDnsTypePtr);
    ASSERT_TRUE(ptr) << log_.text();
    EXPECT_EQ("Bench Box._tavlink._tcp.local", ptr->target);
}

}  // namespace
}  // namespace tavlink
