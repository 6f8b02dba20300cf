#pragma once
// The service list: the TCP listener, the reverse connector and the Farlink
// service, each in its TLS kind when SSLCert is set.
#include <functional>
#include <memory>
#include <string_view>

#include "net/services/network_service.h"
#include "runtime/blocking_queue.h"

namespace tavlink {

using ServiceList = BlockingQueue<std::unique_ptr<NetworkService>>;
ServiceList& serviceList();

// The port the listener bound (announced by DNS-SD); written by init before
// any service starts.
int& boundPortWord();

// The Farlink kinds live above this layer: main installs their maker before
// the services are created (without one the slot holds a service that does nothing).
using FarlinkServiceMaker = std::function<std::unique_ptr<NetworkService>(bool tls)>;
void setFarlinkServiceMaker(FarlinkServiceMaker maker);

void createNetworkServices(bool tls);
void serviceCreatedEach();
// Inits in list order, stopping at the first failure; false when one failed.
bool serviceInitEach(int* boundPort);
void serviceCleanupEach();
void serviceStartEach();
void serviceStopEach(bool byShutdown);
// Destroy hooks, then the records are freed.
void destroyNetworkServices();

// Switches the services whose name contains the text (request 75, Farlink).
void serviceSetEnabled(std::string_view nameText, bool on);
bool serviceNameContains(const NetworkService& service, std::string_view text);

}  // namespace tavlink
