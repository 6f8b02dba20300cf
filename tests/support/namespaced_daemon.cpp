#include "tests/support/namespaced_daemon.h"

namespace tavlink::test {

NamespacedDaemon startInOwnNetwork(Settings settings, std::optional<rlimit> openFiles) {
    DaemonSpec spec = TestServer::fixedHardwareId();
    spec.privateNetwork = true;
    spec.openFileLimit = openFiles;
    settings.emplace_back("UseAVAHI", "0");
    NamespacedDaemon daemon;
    daemon.server = std::make_unique<TestServer>(std::move(settings), std::move(spec));
    if (!daemon.server->started()) return daemon;
    auto network = std::make_unique<NetworkNamespace>(daemon.server->process().pid());
    if (network->valid() && network->shell("ip link set lo up") == 0) daemon.network = std::move(network);
    return daemon;
}

std::unique_ptr<ProtocolClient> NamespacedDaemonTest::connectFrom(const std::string& source) {
    auto client = std::make_unique<ProtocolClient>();
    bool ok = false;
    network_->run([&] { ok = client->connect(server_->port(), "127.0.0.1", source); });
    return ok ? std::move(client) : nullptr;
}

}  // namespace tavlink::test
