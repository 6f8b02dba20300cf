// Request 75 and the Farlink identity against the real daemon, in a network
// namespace of its own (only lo), so its registration attempts stay inside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/network_namespace.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

// Runs the daemon in a private network namespace and waits for it to write a Farlink identity into
// config.ini. A client inside that namespace then sends request 75 to switch Farlink on and off,
// and the test checks the reply, the identity log lines, the saved setting, and that the identity
// survives the stop. settingIn pulls a key's value out of the config text. Prefixing a newline
// lets the first line match and keeps "Farlink" from matching "FarlinkId". For
// "A=1\nFarlinkId=ab\n" and "FarlinkId" the match sits at 4, the value starts at 4+9+2=15 and
// reads "ab"; a missing key gives "<missing>".
std::string settingIn(const std::string& config, const std::string& key) {
    std::string all = "\n" + config;
    std::size_t at = all.find("\n" + key + "=");
    if (at == std::string::npos) return "<missing>";
    std::size_t start = at + key.size() + 2;
    return all.substr(start, all.find('\n', start) - start);
}

TEST(FarlinkRequestE2e, SwitchesTheServiceAndKeepsTheIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    DaemonSpec spec = TestServer::fixedHardwareId();
    spec.privateNetwork = true;
    TestServer server({{"UseAVAHI", "0"}, {"FarlinkHostname", "127.0.0.1"}, {"FarlinkPort", "9"}}, std::move(spec));
    ASSERT_TRUE(server.started()) << server.log();
    const std::string config = server.dir().file("config.ini");
    // A new installation has its identity written within seconds.
    ASSERT_TRUE(server.process().waitForFile(config, "FarlinkPin=")) << server.log();
    const std::string written = readFile(config);
    const std::string id = settingIn(written, "FarlinkId");
    const std::string pin = settingIn(written, "FarlinkPin");
    EXPECT_GE(id.size(), 16u);
    EXPECT_LE(id.size(), 22u);
    EXPECT_LE(pin.size(), 6u);
    // Before request 75 the daemon has not logged the identity.
    EXPECT_FALSE(server.log().find("Your Farlink Id") != std::string::npos);

    NetworkNamespace network(server.process().pid());
    ASSERT_TRUE(network.valid());
    ASSERT_EQ(network.shell("ip link set lo up"), 0);
    ProtocolClient client;
    // The daemon's port is reachable only from inside its namespace, so the connect runs there.
    network.run([&] { ASSERT_TRUE(client.connect(server.port())); });
    ASSERT_TRUE(client.hello("farlink", "host", {6, 0, 0}));

    ASSERT_TRUE(client.send(ClientMessage::of(75, {1})));
    auto on = client.receiveType(41);
    ASSERT_TRUE(on) << server.log();
    EXPECT_EQ(on->payload[170], 1);
    EXPECT_TRUE(server.waitForLog("Your Farlink Id : " + id + "\n")) << server.log();
    EXPECT_TRUE(server.waitForLog("Your Farlink Pin: " + pin + "\n")) << server.log();
    ASSERT_TRUE(server.process().waitForFile(config, "Farlink=1\n")) << server.log();

    // A request without its switch byte is dropped.
    ASSERT_TRUE(client.send(ClientMessage::of(75)));
    // The dropped request gets no reply, so the next type 41 received answers this switch-off.
    ASSERT_TRUE(client.send(ClientMessage::of(75, {0})));
    auto off = client.receiveType(41);
    ASSERT_TRUE(off) << server.log();
    EXPECT_EQ(off->payload[170], 0);
    ASSERT_TRUE(server.process().waitForFile(config, "Farlink=0\n")) << server.log();

    ExitInfo exit = server.stop();
    EXPECT_TRUE(exit.exited && exit.status == 0) << server.log();
    // Stopping keeps both the identity and the switched-off setting in the file.
    const std::string after = readFile(config);
    EXPECT_EQ(settingIn(after, "FarlinkId"), id);
    EXPECT_EQ(settingIn(after, "FarlinkPin"), pin);
    EXPECT_EQ(settingIn(after, "Farlink"), "0");
}

}  // namespace
}  // namespace tavlink::test
