/*
 * Builds the fixture tree for a daemon test and drives one list-devices exchange. SetUp writes the
 * tree's device nodes into a directory, and start() bind-mounts the tree's sys directory over /sys
 * for a daemon given that directory with -d. listDevices() then gathers the device infos that
 * answer one request.
 */
#include "tests/support/fixture_tree_daemon.h"

#include <unistd.h>

namespace tavlink::test {

void FixtureTreeDaemonTest::SetUp() {
    // Without root the test is skipped, not failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
    tree_ = std::make_unique<UsbFixtureTree>(dir_.path() + "/root");
    nodes_ = dir_.path() + "/nodes";
    tree_->writeDaemonNodes(nodes_);
}

std::unique_ptr<TestServer> FixtureTreeDaemonTest::start(Settings settings) {
    DaemonSpec spec;
    spec.bindMounts.emplace_back(tree_->sysDir(), "/sys");
    spec.args = {"-d", nodes_};
    spec.workDir = dir_.path();
    auto server = std::make_unique<TestServer>(std::move(settings), std::move(spec));
    EXPECT_TRUE(server->started()) << server->log();
    return server;
}

std::vector<ClientMessage> listDevices(ProtocolClient& client, const std::array<std::uint32_t, 5>& context) {
    ClientMessage request = ClientMessage::of(9);
    request.context = context;
    std::vector<ClientMessage> infos;
    EXPECT_TRUE(client.send(request));
    // Type 17 ends the loop; type-16 messages with an all-zero context, and every other type, are
    // passed over.
    EXPECT_TRUE(client.send(ClientMessage::of(2)));
    while (auto m = client.receive()) {
        if (m->type == 17) return infos;
        if (m->type != 16 || m->context == std::array<std::uint32_t, 5>{}) continue;
        EXPECT_EQ(m->context, context);
        infos.push_back(*m);
    }
    ADD_FAILURE() << "no echo reply";
    return infos;
}

}  // namespace tavlink::test
