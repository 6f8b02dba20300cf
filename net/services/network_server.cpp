/*
 * Keeps the process's one list of network services and runs each lifecycle step over the whole
 * list in the order createNetworkServices pushed it: listener, reverse connector, Farlink service.
 * The Farlink slot is filled by an installed maker or by a placeholder whose start and stop do
 * nothing. Every step copies the service pointers out under the list lock, then calls the services
 * without it.
 */
#include "net/services/network_server.h"

#include <vector>

#include "net/services/reverse_service.h"
#include "net/services/tcp_service.h"
#include "net/services/tls_service.h"
#include "runtime/logger.h"

namespace tavlink {
namespace {

// A kind whose behaviour is not part of this build yet: the Farlink service
// does nothing.
class PendingService final : public NetworkService {
public:
    // makeFarlinkService passes true, so the placeholder's init returns 1.
    PendingService(std::string name, bool available) : NetworkService(std::move(name)), available_(available) {}
    int init(int*) override {
        if (!available_) logError("%s is not available in this build", name().c_str());
        return available_ ? 1 : 0;
    }
    void start() override {}
    void stop(bool) override {}

private:
    bool available_;
};

FarlinkServiceMaker& farlinkServiceMaker() {
    static FarlinkServiceMaker maker;
    return maker;
}

std::unique_ptr<NetworkService> makeFarlinkService(bool tls) {
    if (farlinkServiceMaker()) return farlinkServiceMaker()(tls);
    return std::make_unique<PendingService>(tls ? "Farlink SSL Service" : "Farlink Service", true);
}

// The pointers stay valid until destroyNetworkServices clears the list.
std::vector<NetworkService*> servicesInOrder() {
    std::vector<NetworkService*> services;
    serviceList().withLock([&](auto& items) {
        for (auto& service : items) services.push_back(service.get());
    });
    return services;
}

}  // namespace

ServiceList& serviceList() {
    static ServiceList list;
    return list;
}

int& boundPortWord() {
    static int port = 0;
    return port;
}

void setFarlinkServiceMaker(FarlinkServiceMaker maker) { farlinkServiceMaker() = std::move(maker); }

void createNetworkServices(bool tls) {
    ServiceList& list = serviceList();
    // This order is the init order, and serviceInitEach stops at the first failure: a listener
    // that cannot bind leaves the other two uninitialised.
    if (tls) {
        list.push(std::make_unique<TlsService>());
        list.push(std::make_unique<ReverseService>(true));
        list.push(makeFarlinkService(true));
    } else {
        list.push(std::make_unique<TcpService>());
        list.push(std::make_unique<ReverseService>(false));
        list.push(makeFarlinkService(false));
    }
}

// The services are walked outside the list's lock: their operations start and
// join threads. The records live until destroyNetworkServices.
void serviceCreatedEach() {
    for (NetworkService* service : servicesInOrder()) service->createdHook();
}

bool serviceInitEach(int* boundPort) {
    for (NetworkService* service : servicesInOrder()) {
        if (!service->init(boundPort)) return false;
    }
    return true;
}

void serviceCleanupEach() {
    for (NetworkService* service : servicesInOrder()) service->cleanup();
}

void serviceStartEach() {
    for (NetworkService* service : servicesInOrder()) service->start();
}

void serviceStopEach(bool byShutdown) {
    for (NetworkService* service : servicesInOrder()) service->stop(byShutdown);
}

void destroyNetworkServices() {
    // Each hook runs while every service still exists; clear then frees them.
    for (NetworkService* service : servicesInOrder()) service->destroyHook();
    serviceList().clear();
}

bool serviceNameContains(const NetworkService& service, std::string_view text) {
    return service.name().find(text) != std::string::npos;
}

// Matches by substring, so one text may switch several services, and an empty text switches every
// one; on starts and off stops with byShutdown false.
void serviceSetEnabled(std::string_view nameText, bool on) {
    for (NetworkService* service : servicesInOrder()) {
        if (!serviceNameContains(*service, nameText)) continue;
        if (on) {
            service->start();
        } else {
            service->stop(false);
        }
    }
}

}  // namespace tavlink
