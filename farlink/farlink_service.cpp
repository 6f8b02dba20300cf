/*
 * Runs one Farlink service kind. init seeds that kind's process-wide generator, loads the identity
 * with it and, for the TLS kind, loads the certificate files into a shared TLS configuration.
 * start and stop create and destroy the rendezvous client under the lifecycle lock, and the
 * client's thread passes each punched path to onPeerReady, which sends it to the plain or the TLS
 * hand-over. stopRequested_ is shared with the TLS transports, so a stop can cut short a handshake
 * running on the rendezvous thread.
 */
#include "farlink/farlink_service.h"

#include "farlink/farlink_peer_transport.h"
#include "farlink/farlink_tls_peer_transport.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"

namespace tavlink {
namespace {

const char* serviceName(FarlinkKind kind) { return kind == FarlinkKind::Tls ? "Farlink SSL Service" : "Farlink Service"; }

void farlinkLog(const std::string& text) { logInfo("%s", text.c_str()); }

// The rendezvous thread calls this; the copy is taken under identityLock, so it is read
// consistently with other holders of that lock.
std::string farlinkHardwareId() {
    ServerState& state = serverState();
    std::lock_guard<std::mutex> guard(state.identityLock);
    return state.hardwareId;
}

}  // namespace

FarlinkService::FarlinkService(FarlinkKind kind, Hooks hooks)
    : NetworkService(serviceName(kind)), kind_(kind), hooks_(std::move(hooks)) {}

FarlinkService::~FarlinkService() {
    std::lock_guard<std::mutex> guard(lifecycle_);
    rendezvous_.reset();
}

// Returns 1 when the kind's setup succeeded and 0 otherwise; the bound-port argument is not
// touched.
int FarlinkService::init(int*) { return kind_ == FarlinkKind::Tls ? farlinkSslServiceInit() : farlinkServiceInit(); }

int FarlinkService::farlinkServiceInit() {
    FarlinkRandom& random = farlinkRandom(kind_);
    int rc = random.seed();
    if (rc != 0) logEntropyError(nullptr, "Error %d initializing entropy", rc);
    identity_ = loadFarlinkIdentity(random);
    // A failed seed is logged and reported as 0, the failure value of init.
    return rc == 0 ? 1 : 0;
}

int FarlinkService::farlinkSslServiceInit() {
    FarlinkRandom& random = farlinkRandom(kind_);
    if (int rc = random.seed(); rc != 0) {
        logEntropyErrorTls(nullptr, "Error %d initializing entropy", rc);
        // The TLS kind stops before loading the identity when the generator could not be seeded.
        return 0;
    }
    identity_ = loadFarlinkIdentity(random);
    const ServerState& state = serverState();
    // An unset SSLCert becomes an empty certificate path.
    TlsFileSettings files{state.sslCert.value_or(""), state.sslCaFile, state.sslCrlFile};
    tls_ = std::make_shared<FarlinkTlsConfig>();
    return tls_->farlinkSslServiceSetup(files);
}

void FarlinkService::cleanup() {
    farlinkRandom(kind_).release();
    // Sessions already built hold their own shared reference to the configuration, so dropping
    // tls_ here does not free it under them.
    tls_.reset();
}

bool FarlinkService::running() const {
    std::lock_guard<std::mutex> guard(lifecycle_);
    return rendezvous_ != nullptr;
}

void FarlinkService::start() {
    // Only the exact value "1" enables the service; a missing setting reads as "0".
    if (getConfigString("Farlink", "0").value_or("") != "1") return;
    {
        std::lock_guard<std::mutex> guard(lifecycle_);
        if (rendezvous_) return;
        logInfo("Your Farlink Id : %s", getConfigString("FarlinkId").value_or("").c_str());
        logInfo("Your Farlink Pin: %s", getConfigString("FarlinkPin").value_or("").c_str());
        farlinkRendezvousStart();
    }
    // The announcement goes out after the lifecycle lock is released.
    if (hooks_.broadcastAnnouncement) hooks_.broadcastAnnouncement();
}

// Runs under the lifecycle lock, so a stop cannot miss a client being made.
void FarlinkService::farlinkRendezvousStart() {
    RendezvousSettings settings;
    settings.serverHost = getConfigString("FarlinkHostname", kDefaultFarlinkHostname).value_or("");
    settings.serverPort = getConfigString("FarlinkPort", "443").value_or("");
    // Host or port longer than the client accepts ends the start with no client, so rendezvous_
    // stays empty.
    if (settings.serverHost.size() > RendezvousClient::kMaxHostLength ||
        settings.serverPort.size() > RendezvousClient::kMaxPortLength) {
        logError("FarlinkHostname or FarlinkPort is too long, the Farlink service does not start");
        return;
    }
    settings.isServer = true;
    // With 6, the client sends a keepalive every 6 seconds and drops the registration after 9
    // seconds without an answer (6 * 3 / 2).
    settings.keepaliveSeconds = 6;
    settings.farlinkId = identity_.id;
    settings.farlinkPin = identity_.pin;
    settings.random = &farlinkRandom(kind_);
    settings.logText = farlinkLog;
    settings.getHardwareId = farlinkHardwareId;
    // Runs on the rendezvous client's connection thread, and only after both ends confirmed the
    // punched path.
    settings.onPeerReady = [this](PunchedPath path) { onPeerReady(std::move(path)); };
    // Cleared before the new client exists, so the flag left by an earlier stop cannot abort this
    // client's handshakes.
    stopRequested_.store(false, std::memory_order_release);
    auto client = std::make_unique<RendezvousClient>(std::move(settings));
    // On failure rendezvous_ stays empty, so running() reports false and a later start tries
    // again.
    if (int rc = client->start(); rc != 0) {
        logError("Error %d starting the rendezvous thread", rc);
        return;
    }
    rendezvous_ = std::move(client);
}

void FarlinkService::stop(bool byShutdown) {
    {
        std::lock_guard<std::mutex> guard(lifecycle_);
        if (!rendezvous_) return;
        // A peer link's TLS handshake on the rendezvous thread gives up on it.
        stopRequested_.store(true, std::memory_order_release);
        // stop joins the rendezvous thread; the flag set just before is what lets a TLS handshake
        // blocked on that thread end, so the join can return.
        rendezvous_->stop();
        rendezvous_.reset();
        // A stop not caused by shutdown also stores Farlink as "0", so start, which needs "1",
        // does nothing afterwards.
        if (!byShutdown) setConfigProperty("Farlink", "0");
    }
    if (hooks_.broadcastAnnouncement) hooks_.broadcastAnnouncement();
}

void FarlinkService::onPeerReady(PunchedPath path) {
    if (kind_ == FarlinkKind::Plain) {
        onFarlinkPeerReady(std::move(path));
        return;
    }
    onFarlinkSslPeerReady(std::move(path), tls_, &stopRequested_);
}

}  // namespace tavlink
