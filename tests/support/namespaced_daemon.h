#pragma once
// The daemon in a network namespace of its own, with only lo and that up, so
// clients inside it can connect from any 127.0.0.x. Needs root.
#include <sys/resource.h>

#include <memory>
#include <optional>

#include "tests/support/network_namespace.h"
#include "tests/support/test_server.h"

namespace tavlink::test {

struct NamespacedDaemon {
    std::unique_ptr<TestServer> server;
    // None when the daemon did not start or its namespace could not be set up.
    std::unique_ptr<NetworkNamespace> network;
};

// UseAVAHI 0 is added to the settings.
NamespacedDaemon startInOwnNetwork(Settings settings, std::optional<rlimit> openFiles = std::nullopt);

}  // namespace tavlink::test
