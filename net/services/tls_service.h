#pragma once
#include <mbedtls/net_sockets.h>

#include <memory>

#include "net/admission/accept_backoff.h"
#include "net/services/network_service.h"
#include "net/admission/pending_handshakes.h"
#include "net/connection/connection_creation.h"
#include "net/transport/tls_server_config.h"

namespace tavlink {

// "TCP SSL Service": listens on SSLPort (the IPv6 wildcard, dual stack, when
// the host has IPv6; or NetworkInterface) and runs the TLS server handshake
// with every client, each on a thread of its own, before handing it to
// createConnection.
class TlsService final : public NetworkService {
public:
    TlsService() : NetworkService("TCP SSL Service") { mbedtls_net_init(&listener_); }
    ~TlsService() override;

    int init(int* boundPort) override { return sslListen(boundPort); }
    void start() override;
    void stop(bool byShutdown) override;
    void cleanup() override { sslServiceCleanup(); }

    int sslListen(int* boundPort);
    void sslServiceCleanup();

private:
    void sslAcceptThread();
    void acceptOne();
    void closeListener();

    std::shared_ptr<TlsServerConfig> config_;
    mbedtls_net_context listener_;
    AcceptBackoff backoff_;  // on the accept thread only
    PendingHandshakes handshakes_{connectionIntake()};
};

}  // namespace tavlink
