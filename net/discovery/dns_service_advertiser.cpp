/*
 * Announces one DNS-SD service through an embedded mDNS responder that runs on the advertiser's
 * own thread and is rebuilt whenever it ends. start routes the library's log output to the logger
 * and launches mdnsThread. mdnsThread runs an AddressChangeWatcher that shares the restart flag
 * and the wake event, then repeats one cycle: build a Responder, let it run until stop, restart or
 * an unrecoverable error, destroy it, and pause five seconds. Inside a Responder, the server's
 * state callbacks add, re-add or rename the service. pollWithWake adds the wake event to every
 * wait so that either flag interrupts it.
 */
#include "net/discovery/dns_service_advertiser.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "net/discovery/address_change_watcher.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"

namespace tavlink {
namespace {

// The only error number logged when a responder cannot be set up; no library call produces it
// here.
constexpr int kUnknownError = -65537;
// Seconds between the end of one responder and the start of the next; only the stop flag cuts the
// pause short.
constexpr int kRestartPauseSeconds = 5;

// Installed once by start as the library's log function; any level other than the four named is
// logged as debug.
void logFromResponder(AvahiLogLevel level, const char* text) {
    switch (level) {
    case AVAHI_LOG_ERROR: logError("%s", text); break;
    case AVAHI_LOG_WARN: logWarning("%s", text); break;
    case AVAHI_LOG_NOTICE: logMessage(kLogNotice, "%s", text); break;
    case AVAHI_LOG_INFO: logInfo("%s", text); break;
    default: logDebug("%s", text); break;
    }
}

// One life of the responder: from its start to its shut-down, with the one
// service registered once the host records are established.
class Responder {
public:
    // The name and type are owned copies, so a rename changes only this responder; the settings
    // are copied too, but woken is held by reference.
    Responder(std::string name, std::string type, const DnsServiceSettings& settings, const WakeEvent& woken)
        : name_(std::move(name)), type_(std::move(type)), txt_(settings.txt), port_(settings.port), woken_(woken) {}
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // False when the platform (sockets, interface list) could not be set up.
    bool init();
    // Until a flag is set, the wait fails, the registration is refused or the responder fails.
    void runEventLoop(const std::atomic<bool>& stop, const std::atomic<bool>& restart);

private:
    // Installed as the simple poll's wait function, with self being the Responder that owns the
    // poll.
    static int pollWithWake(pollfd* fds, unsigned count, int timeout, void* self);
    static void onServerState(AvahiServer* server, AvahiServerState state, void* self);
    static void onGroupState(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* self);

    int registerDnsService(AvahiServer* server);
    int addService(AvahiServer* server);
    void onDnsServiceRegistered(AvahiServer* server, AvahiEntryGroupState state);
    void renameService(AvahiServer* server);
    void renameHost(AvahiServer* server);
    std::string fullServiceName() const;

    std::string name_;
    std::string type_;
    std::string txt_;
    int port_;
    // The advertiser's member event, which outlives every Responder because each one is a local
    // inside mdnsThread.
    const WakeEvent& woken_;
    // A member so that assign reuses its storage from one wait to the next.
    std::vector<pollfd> polled_;  // the responder's descriptors and the wake
    AvahiSimplePoll* poll_ = nullptr;
    AvahiServer* server_ = nullptr;
    AvahiSEntryGroup* group_ = nullptr;
    // Set by callbacks when this responder cannot go on; runEventLoop returns on it, and
    // mdnsThread then pauses and builds a new responder.
    bool ended_ = false;
};

// Freed in reverse order of creation: the group belongs to the server, and the server runs on the
// poll.
Responder::~Responder() {
    // Freeing the group withdraws the service; freeing the server sends the
    // goodbyes and closes the sockets.
    if (group_) avahi_s_entry_group_free(group_);
    if (server_) avahi_server_free(server_);
    if (poll_) avahi_simple_poll_free(poll_);
}

bool Responder::init() {
    poll_ = avahi_simple_poll_new();
    if (!poll_) return false;
    // Set before the server exists, so every wait the server asks for goes through pollWithWake.
    avahi_simple_poll_set_func(poll_, pollWithWake, this);
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // IPv4 only, with no host info, workstation, domain, wide-area or reflector records; what is
    // published is the host's address records plus the one service.
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_a_on_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_addresses = 1;
    config.enable_wide_area = 0;
    config.enable_reflector = 0;
    // A responder needs no record cache; without one, traffic from the
    // network cannot make it hold anything.
    config.n_cache_entries_max = 0;
    int error = 0;
    server_ = avahi_server_new(avahi_simple_poll_get(poll_), &config, onServerState, this, &error);
    avahi_server_config_free(&config);
    return server_ != nullptr;
}

// Draining comes before the flag check, so a signal that arrives after the check still leaves the
// descriptor readable and ends the next wait.
void Responder::runEventLoop(const std::atomic<bool>& stop, const std::atomic<bool>& restart) {
    while (true) {
        woken_.drain();
        if (ended_ || stop.load(std::memory_order_acquire) || restart.load(std::memory_order_acquire)) return;
        // Blocks without a time-out until a descriptor, a timer or the wake is ready; a non-zero
        // result (an error or a quit) ends this life.
        if (avahi_simple_poll_iterate(poll_, -1) != 0) return;
    }
}

// The responder's own wait, with the wake beside its descriptors; a wake
// or a signal ends it as a time-out would, and the loop looks at the flags.
int Responder::pollWithWake(pollfd* fds, unsigned count, int timeout, void* self) {
    auto& responder = *static_cast<Responder*>(self);
    std::vector<pollfd>& polled = responder.polled_;
    // The caller's descriptors are copied first and the wake goes last, so the indexes match for
    // the copy-back below.
    polled.assign(fds, fds + count);
    polled.push_back({responder.woken_.fd(), POLLIN, 0});
    int ready = ::poll(polled.data(), polled.size(), timeout);
    // An interrupted wait reports zero ready, as a time-out would, so the library goes on and the
    // loop rechecks the flags.
    if (ready < 0) return errno == EINTR ? 0 : ready;
    for (unsigned i = 0; i < count; ++i) fds[i].revents = polled[i].revents;
    // The wake is left out of the count: for example, with one responder socket and the wake both
    // ready, poll returns 2 and the library is told 1.
    return ready - (polled.back().revents != 0 ? 1 : 0);
}

void Responder::onServerState(AvahiServer* server, AvahiServerState state, void* self) {
    auto* responder = static_cast<Responder*>(self);
    switch (state) {
    case AVAHI_SERVER_RUNNING:
        // The service is added only when no group exists yet or the group is empty; a reset during
        // REGISTERING empties it, so a later RUNNING re-adds the service.
        if (!responder->group_ || avahi_s_entry_group_is_empty(responder->group_)) {
            if (responder->registerDnsService(server) != 0) responder->ended_ = true;
        }
        break;
    case AVAHI_SERVER_COLLISION:
        // Another host owns the name; renameHost picks a new one, which sends the server back
        // through REGISTERING.
        responder->renameHost(server);
        break;
    case AVAHI_SERVER_REGISTERING:
        // The host records are probed anew (new host name); the service follows once they stand.
        if (responder->group_) avahi_s_entry_group_reset(responder->group_);
        break;
    case AVAHI_SERVER_FAILURE: {
        int e = avahi_server_errno(server);
        logError("Error %d in the mDNS system, %s", e, avahi_strerror(e));
        responder->ended_ = true;
        break;
    }
    default:
        break;
    }
}

void Responder::onGroupState(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self) {
    // The group argument is not needed, because a Responder creates at most one group.
    static_cast<Responder*>(self)->onDnsServiceRegistered(server, state);
}

int Responder::registerDnsService(AvahiServer* server) {
    int rc = addService(server);
    if (rc != 0) logError("There was an error registering the dnssd service %ld", static_cast<long>(rc));
    return rc;
}

int Responder::addService(AvahiServer* server) {
    // Created once and kept; renames reset it and fill it again.
    if (!group_) group_ = avahi_s_entry_group_new(server, onGroupState, this);
    if (!group_) return avahi_server_errno(server);
    AvahiStringList* txt = nullptr;
    // An empty txt_ leaves the list null, so the service is added without TXT strings.
    if (!txt_.empty()) {
        // A plain byte cut to 255, with no UTF-8 boundary check: a 300-byte txt_ becomes its first
        // 255 bytes as one string.
        std::string_view text = std::string_view(txt_).substr(0, kTxtStringMax);
        txt = avahi_string_list_add_arbitrary(nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    }
    // Every interface, IPv4 only, in the local domain; the null host means the server's current
    // host name.
    int rc = avahi_server_add_service_strlst(server, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                             static_cast<AvahiPublishFlags>(0), name_.c_str(), type_.c_str(),
                                             "local", nullptr, static_cast<std::uint16_t>(port_), txt);
    avahi_string_list_free(txt);
    // Committed only when the add succeeded; the group's later states arrive through onGroupState.
    if (rc == 0) rc = avahi_s_entry_group_commit(group_);
    return rc;
}

void Responder::onDnsServiceRegistered(AvahiServer* server, AvahiEntryGroupState state) {
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        renameService(server);
        break;
    // Any other state, a group failure included, is only logged; the responder keeps running.
    default:
        logWarning("mdns callback: %s Unknown Status %ld", fullServiceName().c_str(),
                   static_cast<long>(avahi_server_errno(server)));
        break;
    }
}

void Responder::renameService(AvahiServer* server) {
    char* alternative = avahi_alternative_service_name(name_.c_str());
    // Without an alternative, the old name is kept and the service is added again under it.
    if (alternative) {
        logInfo("DNS-SD service name conflict, renaming \"%s\" to \"%s\"", name_.c_str(), alternative);
        name_ = alternative;
        avahi_free(alternative);
    }
    // The group still holds the colliding entry, so it is emptied before the add.
    avahi_s_entry_group_reset(group_);
    if (int rc = addService(server); rc != 0) {
        logError("Error %d renaming dnssd service", rc);
        // Left unannounced otherwise: start over after the pause.
        ended_ = true;
    }
}

void Responder::renameHost(AvahiServer* server) {
    char* alternative = avahi_alternative_host_name(avahi_server_get_host_name(server));
    // Without an alternative, the host keeps its name and the responder goes on running.
    if (!alternative) return;
    logInfo("mDNS host name conflict, renaming the host to \"%s\"", alternative);
    // A new name puts the server back into REGISTERING and then RUNNING, which adds the service
    // again; if the call fails, this life ends.
    if (avahi_server_set_host_name(server, alternative) != 0) ended_ = true;
    avahi_free(alternative);
}

std::string Responder::fullServiceName() const {
    char full[AVAHI_DOMAIN_NAME_MAX];
    // Used only in the warning; if joining the parts fails, the bare instance name stands in.
    if (avahi_service_name_join(full, sizeof(full), name_.c_str(), type_.c_str(), "local") != 0) return name_;
    return full;
}

}  // namespace

// Example: for "aé" (61 C3 A9) with max 2, text[2] is the continuation byte A9, so end drops to 1
// and the result is "a"; an ASCII or lead byte at max keeps all max bytes.
std::string_view cutAtUtf8Boundary(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    // Back over continuation bytes to the lead byte of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string instanceNameFor(std::string_view friendlyName, bool tls) {
    std::string name(friendlyName);
    // The suffix is added before the cut, so the 127-byte limit covers the name and the suffix
    // together.
    if (tls) name += " (SSL)";
    return std::string(cutAtUtf8Boundary(name, kInstanceNameMax));
}

std::string dnsServiceName(bool tls) {
    // If the lookup yields nothing, the friendly name is empty.
    return instanceNameFor(getConfigString("DNSFriendlyName", "Tavrel USB Sharing").value_or(""), tls);
}

std::string serviceTypeFor(std::string_view mdnsServiceName, bool tls) {
    std::string type = tls ? "_ssl" : "";
    type += mdnsServiceName;
    // A plain byte cut; for example, "_tavlink._tcp" under TLS becomes "_ssl_tavlink._tcp", which
    // is 17 bytes and stays whole.
    return type.substr(0, kServiceTypeMax);
}

DnsServiceAdvertiser::DnsServiceAdvertiser(DnsServiceSettings settings) : settings_(std::move(settings)) {}

DnsServiceAdvertiser::~DnsServiceAdvertiser() { stop(); }

int DnsServiceAdvertiser::start() {
    static std::once_flag logRouted;
    // call_once installs the log function once per process, however many advertisers start or
    // restart.
    std::call_once(logRouted, [] { avahi_set_log_function(logFromResponder); });
    // Cleared here, so an advertiser that was stopped can be started again.
    stop_.store(false, std::memory_order_release);
    return thread_.start("", [this] { mdnsThread(); });
}

void DnsServiceAdvertiser::stop() {
    // The flag is stored before the signal, so whichever loop wakes finds it set.
    stop_.store(true, std::memory_order_release);
    woken_.signal();
    thread_.join();
}

void DnsServiceAdvertiser::mdnsThread() {
    // Lives for the whole thread and shares restart_ and woken_ with every responder built below.
    AddressChangeWatcher watcher(restart_, woken_);
    watcher.start();
    // Cut once, to one DNS label; renames stay inside the responder that made them, so each new
    // responder starts again from this label.
    std::string label(cutAtUtf8Boundary(settings_.instanceName, kDnsLabelMax));
    while (!stopping()) {
        {
            // The service type is read afresh for each responder.
            std::string type = serviceTypeFor(getConfigString("MDNSServiceName", "_tavlink._tcp").value_or(""),
                                              settings_.tls);
            // The inner scope destroys the responder, withdrawing the service, before the pause
            // begins.
            Responder responder(label, std::move(type), settings_, woken_);
            if (!responder.init()) {
                logError("Error %d initializing the mDNS system", kUnknownError);
                // A failed set-up is not retried; the thread stops the watcher and ends.
                break;
            }
            // Cleared only once the new responder is ready, so its loop runs until the next change
            // is announced.
            restart_.store(false, std::memory_order_release);
            responder.runEventLoop(stop_, restart_);
        }
        // A false return means stop was asked for during the pause.
        if (!pauseBeforeRestart()) break;
    }
    watcher.stop();
}

bool DnsServiceAdvertiser::pauseBeforeRestart() {
    // A restart wake during the pause only drains and waits out the remaining time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kRestartPauseSeconds);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        woken_.drain();
        if (stopping()) return false;
        // Rounded up so that a fraction of a millisecond still waits 1 ms rather than 0; for
        // example, 4.3 s left waits 4300 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        woken_.waitFor(static_cast<int>(left.count()));
    }
    return !stopping();
}

}  // namespace tavlink
