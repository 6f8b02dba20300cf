#pragma once
// The daemon in a network namespace of its own, with only lo and that up, so
// clients inside it can connect from any 127.0.0.x. Needs root.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/network_namespace.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace tavlink::test {

struct NamespacedDaemon {
    std::unique_ptr<TestServer> server;
    // None when the daemon did not start or its namespace could not be set up.
    std::unique_ptr<NetworkNamespace> network;
};

// UseAVAHI 0 is added to the settings.
NamespacedDaemon startInOwnNetwork(Settings settings, std::optional<rlimit> openFiles = std::nullopt);

// A test that starts such a daemon; skipped without root.
class NamespacedDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    }
    // Fails the test when the daemon or its namespace did not come up.
    void start(Settings settings, std::optional<rlimit> openFiles = std::nullopt) {
        NamespacedDaemon daemon = startInOwnNetwork(std::move(settings), openFiles);
        server_ = std::move(daemon.server);
        network_ = std::move(daemon.network);
        ASSERT_TRUE(server_->started()) << server_->log();
        ASSERT_TRUE(network_);
    }
    // A client connected from the source address (any 127.0.0.x) inside the
    // daemon's namespace, or none.
    std::unique_ptr<ProtocolClient> connectFrom(const std::string& source);
    // The same once it has said hello and been answered, or none.
    std::unique_ptr<ProtocolClient> helloFrom(const std::string& source);
    // perAddress clients that said hello from each of `addresses` sources,
    // 127.0.0.2 on; fewer when one did not get in.
    std::vector<std::unique_ptr<ProtocolClient>> helloFromAddresses(int addresses, int perAddress);

    std::unique_ptr<TestServer> server_;
    std::unique_ptr<NetworkNamespace> network_;
};

}  // namespace tavlink::test
