#pragma once
// The Farlink service: keeps the server registered, under its Farlink
// identity, with the rendezvous server while the setting Farlink is "1", and
// hands every punched path to the peer transport. The TLS kind also holds
// the TLS configuration its peer links run inside.
#include <functional>
#include <memory>
#include <mutex>

#include "farlink/farlink_identity.h"
#include "farlink/farlink_random.h"
#include "farlink/farlink_tls_config.h"
#include "farlink/rendezvous_client.h"
#include "net/services/network_service.h"

namespace tavlink {

// The deployment's rendezvous server; FarlinkHostname overrides it.
inline constexpr const char* kDefaultFarlinkHostname = "farlink.invalid";

class FarlinkService : public NetworkService {
public:
    struct Hooks {
        // Sends the server announcement to every client (after start and stop).
        std::function<void()> broadcastAnnouncement;
    };

    FarlinkService(FarlinkKind kind, Hooks hooks);
    ~FarlinkService() override;

    int init(int* boundPort) override;
    // Start with Farlink "1" starts the rendezvous client unless one runs;
    // start and stop are serialised.
    void start() override;
    void stop(bool byShutdown) override;
    void cleanup() override;

    FarlinkKind kind() const { return kind_; }
    const FarlinkIdentity& identity() const { return identity_; }
    // TLS kind only, after a successful init.
    FarlinkTlsConfig* tlsConfig() { return tls_.get(); }
    bool running() const;

private:
    int farlinkServiceInit();
    int farlinkSslServiceInit();
    void farlinkRendezvousStart();
    void onPeerReady(PunchedPath path);

    FarlinkKind kind_;
    Hooks hooks_;
    FarlinkIdentity identity_;
    std::shared_ptr<FarlinkTlsConfig> tls_;  // shared with the sessions made on it
    mutable std::mutex lifecycle_;
    std::unique_ptr<RendezvousClient> rendezvous_;
};

}  // namespace tavlink
