/*
 * Registers a factory for the service list that builds a FarlinkService of the TLS or plain kind
 * per its flag, with a hook that broadcasts a freshly built server announcement.
 */
#include "server/farlink_service_setup.h"

#include "farlink/farlink_service.h"
#include "net/connection/connection_sending.h"
#include "net/services/network_server.h"
#include "server/message_builders.h"

namespace tavlink {

void installFarlinkServiceMaker() {
    setFarlinkServiceMaker([](bool tls) -> std::unique_ptr<NetworkService> {
        FarlinkService::Hooks hooks;
        hooks.broadcastAnnouncement = [] { broadcastMessage(*buildServerAnnouncement()); };
        return std::make_unique<FarlinkService>(tls ? FarlinkKind::Tls : FarlinkKind::Plain, std::move(hooks));
    });
}

}  // namespace tavlink
