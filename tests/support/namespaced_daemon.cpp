/*
 * Starts the daemon in a private network namespace and lets tests open clients from inside it.
 * startInOwnNetwork opens the namespace through the daemon's pid and brings lo up. The fixture's
 * connect helpers then run each connect on a thread inside that namespace, so the socket belongs
 * to it.
 */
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

std::unique_ptr<ProtocolClient> NamespacedDaemonTest::helloFrom(const std::string& source) {
    auto client = connectFrom(source);
    return client && client->hello() ? std::move(client) : nullptr;
}

std::vector<std::unique_ptr<ProtocolClient>> NamespacedDaemonTest::helloFromAddresses(int addresses, int perAddress) {
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int a = 0; a < addresses; ++a) {
        for (int i = 0; i < perAddress; ++i) {
            // Sources count up from 127.0.0.2. With addresses 2 and perAddress 3, three clients
            // come from .2 and then three from .3. The first failure ends the list.
            auto client = helloFrom("127.0.0." + std::to_string(2 + a));
            if (!client) return clients;
            clients.push_back(std::move(client));
        }
    }
    return clients;
}

}  // namespace tavlink::test
